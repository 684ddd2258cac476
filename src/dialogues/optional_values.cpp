#include "dialogues/optional_values.h"

#include <optional>
#include <string>
#include <string_view>

#include "dialogues/steps.h"
#include "io/prompts.h"
#include "stage/fragments.h"

namespace {

constexpr std::string_view open_failed = "File not found...\n";
constexpr std::string_view bonus_question =
    "Would you like to add bonuses (shields, bombs) (y/n)?: ";
constexpr std::string_view zone_question = "Would you like to add zones? (y/n): ";
constexpr std::string_view yes_or_no = "yn";
// Shown at the end of the zone path, whose format the game may still change.
// No line end: the banner that follows begins with one.
constexpr std::string_view unfinished = "UNFINISHED AREA";

constexpr letter_choice_step bonuses = {
    "Would you like to add shields, or both?\n('s for shields-only, 'b' for both): ", "sb",
    bonus_kind, ""};

constexpr number_value_step bonuses_start = {
    "What score would you want the bonuses to initialize? (20-80): ", 20, 80,
    "Defining bonus initialization...\n", bonus_start};

// The advice in the prompt is not enforced, as for the obstacle pass score.
constexpr number_value_step bonuses_appear = {
    "What score would you want the bonuses to first appear?\n"
    "(30-90,  make this value 10 more after the last value): ",
    30, 90, "Defining bonus appearence...\n", bonus_appear};

// Unlike the obstacle kind, read as a character: the digits '1' to '5'.
constexpr letter_choice_step zone = {
    "What zone would you like to add?\n '1' for gravity field\n'2' for nebula zone\n"
    "'3' for hueshift\n'4' for plasma zone\n'5' for blackout: ",
    "12345", zone_kind, "Defining zones...\n"};

constexpr number_value_step zone_score = {
    "What scorewould you like the zone to start? (500-2000): ", 500, 2000,
    "Defining zone scores...\n", zone_start};

bool add_bonuses(console& io, stage_file& file) {
  return run_step(io, file, bonuses) && run_step(io, file, bonuses_start) &&
         run_step(io, file, bonuses_appear);
}

bool add_zone(console& io, stage_file& file) {
  std::optional<char> wanted = ask_char(io, zone_question, yes_or_no);
  if (!wanted) return false;
  if (*wanted == 'y' && !(run_step(io, file, zone) && run_step(io, file, zone_score))) return false;
  io.out << unfinished;
  return true;
}

}  // namespace

outcome add_optional_values(console& io, disk& on, host& system) {
  stage_file file(on, system, notes_to(io));
  std::string reason;
  if (!file.open_for_append(&reason)) {
    io.out << open_failed;
    report_refusal(io, reason);
    return outcome::not_saved;
  }
  // One run adds bonuses or a zone, never both.
  std::optional<char> wanted = ask_char(io, bonus_question, yes_or_no);
  if (!wanted) return outcome::input_ended;
  bool answered = *wanted == 'y' ? add_bonuses(io, file) : add_zone(io, file);
  if (!answered) return outcome::input_ended;
  return save_stage(io, file);
}

/*
 * Runs the dialogue that builds a whole new stage. A table of constant steps pairs each prompt
 * with its accepted range or letters, its progress message and the fragment its answer fills in.
 * The entry function opens the stage, writes the header, and runs the steps in order through
 * run_step, which adds each answer to the same stage_file. Only when all have been answered does
 * save_stage save the result; a refused open or an early end of input returns before that.
 */
#include "dialogues/required_values.h"

#include <string>
#include <string_view>

#include "dialogues/steps.h"
#include "stage/fragments.h"

namespace {

// Goes to standard output as part of the dialogue; the reason follows on standard error.
constexpr std::string_view open_failed = "Something went wrong...\n";
constexpr std::string_view adding_header = "Adding first 3 lines...\n\n";
constexpr std::string_view level_complete = "Level complete!\n\n";

constexpr number_value_step speed = {speed_prompt, lowest_speed, highest_speed,
                                     "\nAdding speed...\n\n", speed_line};

// The position of a letter in "iofr" picks the text in track_type, so both must keep the same
// order: 'o' takes the second text.
constexpr letter_choice_step track = {
    "Would you like it to be inside the circle, outside it, or flat?\n"
    "(insert 'i' for inside, 'o' for outside, 'f' for flat stage, or 'r' for random): ",
    "iofr", track_type, "\nDefining Track Type...\n"};

// The range in the prompt is only text; the two numbers after it are what is enforced, so change
// them together.
constexpr number_value_step length = {
    "\nHow long would you like the track to be (in points, 500-2700): ", 500, 2700,
    "\nDefining Track Length...\n\n", track_length};

// Unlike the track type, a number: 1 to 6.
constexpr number_choice_step obstacles = {
    "What obstacle would you like?\n"
    "(insert 1 for cubes, 2 for beams, 3 for spikes, 4 for rollers, 5 bouncers, or 6 for all): ",
    obstacle_kind, "Adding obstacles...\n\n"};

constexpr number_value_step trail = {
    "What score would you like to see the obstacle trails start? (20-80): ", 20, 80,
    "\nDefining obstacle trail scores...\n\n", trail_start};

// The advice in the prompt is not enforced: any pass score from 30 to 90
// goes, even one below the trail start.
constexpr number_value_step pass = {
    "What score would you like to pass by the first obstacle(s)\n"
    "(30-90, make this value 10 more after the last value): ",
    30, 90, "\nDefining obstacle pass scores...\n\n", pass_score};

constexpr number_value_step generator = {
    "What level of the generator would you like to use? (4-15)\n"
    "(Recommended you keep this at 4 until this value is known): ",
    4, 15, "\nDefining generator level...\n", generator_level};

}  // namespace

outcome write_required_values(console& io, disk& on, host& system) {
  stage_file file(on, system, notes_to(io));
  std::string reason;
  if (!file.open_for_create(&reason)) {
    io.out << open_failed;
    report_refusal(io, reason);
    return outcome::not_saved;
  }
  io.out << adding_header;
  file.write_fragment(header_block);

  // The && chain stops at the first step that gets no answer, and its order is the order of both
  // the questions and the fragments.
  bool answered = run_step(io, file, speed) && run_step(io, file, track) &&
                  run_step(io, file, length) && run_step(io, file, obstacles) &&
                  run_step(io, file, trail) && run_step(io, file, pass) &&
                  run_step(io, file, generator);
  // Leaves without calling save_stage, so an existing stage stays as it was.
  if (!answered) return outcome::input_ended;

  // Complete only once it is saved.
  outcome saved = save_stage(io, file);
  if (saved == outcome::done) io.out << level_complete;
  return saved;
}

#include "dialogues/speed_edit.h"

#include <optional>
#include <string>
#include <string_view>

#include "dialogues/steps.h"
#include "io/prompts.h"
#include "stage/fragments.h"

namespace {

// Ends with a line end, so the answer is typed on the next line.
constexpr std::string_view value_prompt =
    "What value would you like to edit?\n(1 for speed, 0 to go back to main menu)\n";
constexpr int go_back = 0;
constexpr int speed_value = 1;

constexpr number_value_step new_speed = {speed_prompt, lowest_speed, highest_speed,
                                         "Re-adding beginning values and Changing speed...\n",
                                         edit_block};

}  // namespace

outcome edit_speed(console& io, disk& on, host& system) {
  std::optional<int> value = ask_number(io, value_prompt, go_back, speed_value);
  if (!value) return outcome::input_ended;
  if (*value == go_back) return outcome::done;

  // This dialogue has no console message for a file it cannot open, and
  // does not ask for a speed it could not save: the reason goes to standard
  // error only.
  stage_file file(on, system, notes_to(io));
  std::string reason;
  if (!file.open_for_append(&reason)) {
    report_refusal(io, reason);
    return outcome::not_saved;
  }
  if (!run_step(io, file, new_speed)) return outcome::input_ended;
  return save_stage(io, file);
}

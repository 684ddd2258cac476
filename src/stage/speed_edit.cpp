#include "stage/speed_edit.h"

#include <optional>
#include <string_view>

#include "console/prompts.h"
#include "stage/steps.h"

namespace {

// Ends with a line end, so the answer is typed on the next line.
constexpr std::string_view value_prompt =
    "What value would you like to edit?\n(1 for speed, 0 to go back to main menu)\n";
constexpr int go_back = 0;
constexpr int speed_value = 1;

constexpr number_step new_speed = {speed_prompt, lowest_speed, highest_speed,
                                   "Re-adding beginning values and Changing speed...\n",
                                   edit_block};

}  // namespace

outcome edit_speed(console& io) {
  std::optional<int> value = ask_number(io, value_prompt, go_back, speed_value);
  if (!value) return outcome::input_ended;
  if (*value == go_back) return outcome::done;

  // This dialogue has no console message for a file it cannot open; the
  // stage file tells why on the error stream.
  stage_file file(io.err);
  if (!file.open_for_append()) return outcome::done;
  if (!ask_value(io, file, new_speed)) return outcome::input_ended;
  file.close();
  return outcome::done;
}

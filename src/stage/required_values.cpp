/*
 * Asks on the console for the values of a new stage and writes the stage file as it goes. The
 * questions are mostly constant steps, handed to ask_value or ask_choice together with the console
 * and the open file. The header is written first, then the steps run in a fixed order, and a step
 * that gets no answer ends the sequence.
 */
#include "stage/required_values.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "console/prompts.h"
#include "stage/steps.h"

namespace {

constexpr std::string_view open_failed = "Something went wrong...\n";
constexpr std::string_view adding_header = "Adding first 3 lines...\n\n";
constexpr std::string_view level_complete = "Level complete!\n\n";

constexpr number_step speed = {speed_prompt, lowest_speed, highest_speed, "\nAdding speed...\n\n",
                               speed_line};

constexpr choice_step track = {
    "Would you like it to be inside the circle, outside it, or flat?\n"
    "(insert 'i' for inside, 'o' for outside, 'f' for flat stage, or 'r' for random): ",
    track_type, std::size(track_type), "\nDefining Track Type...\n"};
// Checked at compile time, so a track_type table grown past max_choices stops the build.
static_assert(track.count <= max_choices);

constexpr number_step length = {"\nHow long would you like the track to be (in points, 500-2700): ",
                                500, 2700, "\nDefining Track Length...\n\n", track_length};

// The obstacle kind is a number, 1 to 6, that picks the fragment's text.
constexpr std::string_view obstacle_prompt =
    "What obstacle would you like?\n"
    "(insert 1 for cubes, 2 for beams, 3 for spikes, 4 for rollers, 5 bouncers, or 6 for all): ";
constexpr std::string_view adding_obstacles = "Adding obstacles...\n\n";

constexpr number_step trail = {
    "What score would you like to see the obstacle trails start? (20-80): ", 20, 80,
    "\nDefining obstacle trail scores...\n\n", trail_start};

// The advice in the prompt is not enforced: any pass score from 30 to 90
// goes, even one below the trail start.
constexpr number_step pass = {
    "What score would you like to pass by the first obstacle(s)\n"
    "(30-90, make this value 10 more after the last value): ",
    30, 90, "\nDefining obstacle pass scores...\n\n", pass_score};

constexpr number_step generator = {
    "What level of the generator would you like to use? (4-15)\n"
    "(Recommended you keep this at 4 until this value is known): ",
    4, 15, "\nDefining generator level...\n", generator_level};

bool ask_obstacle_kind(console& io, stage_file& file) {
  // The upper bound follows the size of obstacle_kind, but the prompt spells out its numbers, so a
  // new kind needs both changed.
  std::optional<int> kind =
      ask_number(io, obstacle_prompt, 1, static_cast<int>(std::size(obstacle_kind)));
  if (!kind) return false;
  // Answers count from 1 and the array from 0: answer 3 writes obstacle_kind[2].
  file.write_fragment(obstacle_kind[*kind - 1]);
  io.out << adding_obstacles;
  return true;
}

}  // namespace

outcome write_required_values(console& io) {
  stage_file file(io.err);
  // A failed open also returns done, since input_ended is kept for a missing answer.
  if (!file.open_for_create()) {
    io.out << open_failed;
    return outcome::done;
  }
  io.out << adding_header;
  file.write_fragment(header_block);

  // The && chain runs left to right and stops at the first false, so its order sets the order of
  // the questions, and none is asked after input ends.
  bool answered = ask_value(io, file, speed) && ask_choice(io, file, track) &&
                  ask_value(io, file, length) && ask_obstacle_kind(io, file) &&
                  ask_value(io, file, trail) && ask_value(io, file, pass) &&
                  ask_value(io, file, generator);
  if (!answered) return outcome::input_ended;

  io.out << level_complete;
  file.close();
  return outcome::done;
}

// The three dialogues in memory, their failure paths above all: what each
// prints, what it tells on standard error, how it ends, and the stage it
// leaves.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "dialogues/optional_values.h"
#include "dialogues/required_values.h"
#include "dialogues/speed_edit.h"
#include "tests/support/expected.h"
#include "tests/support/memory_disk.h"
#include "tests/support/text_mode.h"

namespace {

using namespace expected;

using dialogue = outcome (*)(console&, disk&, host&);

// One run of a dialogue: the disk is prepared, the answers are fed in as standard input, and the
// texts, the outcome and the stage left behind are compared with these fields.
struct dialogue_case {
  const char* name;
  dialogue run;
  const char* answers;
  std::function<void(memory_disk&)> prepare;  // the disk before the dialogue
  std::string out;
  std::string err;
  outcome ended;
  std::optional<std::string> stage;  // nothing: no file after
};

void no_file(memory_disk&) {}
void six_line_stage(memory_disk& d) { d.put_file("stage_1_1", six_lines); }
void stage_directory(memory_disk& d) { d.put_directory("stage_1_1"); }
// A stage whose save fails where the new stage would take the old one's place.
std::function<void(memory_disk&)> failing(const char* operation, const char* reason) {
  // Copies the two pointers into the closure, which runs only after failing() has returned; the
  // string literals the cases pass outlive it. The stage is put down before the failure is set, so
  // there is an old stage to keep.
  return [=](memory_disk& d) {
    six_line_stage(d);
    d.fail(operation, reason);
  };
}

// The 'r' dialogue prints its last text only when save_stage returns done, so a run whose save
// fails shows everything but that text.
const std::string required_but_complete =
    required_dialogue.substr(0, required_dialogue.size() - level_complete.size());
// Nothing stands between the kind prompt and the start prompt, because the step that asks for the
// kind has an empty message.
const std::string bonus_dialogue = bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                                   bonus_start_done + bonus_appear_prompt + bonus_appear_done;
const std::string not_saved_full =
    "stage_1_1 was not saved and is unchanged: No space left on device\n";
// What a dialogue saved is written as the platform writes text; a stage put
// on the disk before it keeps its bytes.
const std::string six_lines_saved = in_text_mode(six_lines);
// An addition leaves the old bytes alone, so only the added part is in text mode. The answers s,
// 20 and 30 give "shields, 20-30".
const std::string with_bonuses = six_lines + in_text_mode("\nbonuses: shields, 20-30, 1-1\n");
// The edit keeps the old speed line and puts a second header and speed after it; the new line has
// no line end.
const std::string with_speed = six_lines + in_text_mode("# orvane\n# stage 1-1\n\nspeed: 95");

TEST(Dialogues, TellWhatWentWrongAndWhereTheStageIs) {
  // "100 i 1500 1 20 30 4" answers in turn speed, track type, length, obstacles, trail start, pass
  // score and generator level, so "100 i" runs out at the length prompt. Rows with a refused open
  // carry an answer to a question that must not be asked. A failed sync_directory leaves the new
  // stage in place, yet the dialogue still ends as not_saved.
  const dialogue_case cases[] = {
      {"r saves", write_required_values, "100 i 1500 1 20 30 4", no_file, required_dialogue, "",
       outcome::done, six_lines_saved},
      {"r refused: no question asked", write_required_values, "100", stage_directory, create_failed,
       "stage_1_1: cannot open: Is a directory\n", outcome::not_saved, std::nullopt},
      {"r whose save fails is not complete", write_required_values, "100 i 1500 1 20 30 4",
       failing("write_at", "No space left on device"), required_but_complete, not_saved_full,
       outcome::not_saved, six_lines},
      {"r saved but not flushed to storage", write_required_values, "100 i 1500 1 20 30 4",
       failing("sync_directory", "Input/output error"), required_but_complete,
       "stage_1_1 was saved, but may not survive a power cut: Input/output error\n",
       outcome::not_saved, six_lines_saved},
      {"r with input ending", write_required_values, "100 i", six_line_stage,
       adding_header + speed_prompt + speed_done + track_prompt + track_done + length_prompt, "",
       outcome::input_ended, six_lines},
      {"o saves", add_optional_values, "y s 20 30", six_line_stage, bonus_dialogue, "",
       outcome::done, with_bonuses},
      {"o refused: no question asked", add_optional_values, "y", stage_directory, append_failed,
       "stage_1_1: cannot open: Is a directory\n", outcome::not_saved, std::nullopt},
      {"o whose addition fails is cut back", add_optional_values, "y s 20 30",
       failing("append", "No space left on device"), bonus_dialogue, not_saved_full,
       outcome::not_saved, six_lines},
      {"o adding nothing makes a missing file", add_optional_values, "n n", no_file,
       bonus_prompt + zone_prompt + unfinished, "", outcome::done, ""},
      {"e saves", edit_speed, "1 95", six_line_stage, edit_prompt + speed_prompt + edit_done, "",
       outcome::done, with_speed},
      {"e refused: the speed is not asked", edit_speed, "1 95", stage_directory, edit_prompt,
       "stage_1_1: cannot open: Is a directory\n", outcome::not_saved, std::nullopt},
      {"e going back opens nothing", edit_speed, "0", stage_directory, edit_prompt, "",
       outcome::done, std::nullopt},
      {"e whose flush fails is cut back", edit_speed, "1 95",
       failing("sync", "No space left on device"), edit_prompt + speed_prompt + edit_done,
       not_saved_full, outcome::not_saved, six_lines},
  };
  for (const dialogue_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new disk for each case, so a failure set for one cannot reach the next.
    memory_disk disk;
    c.prepare(disk);
    std::istringstream in(c.answers);
    std::ostringstream out, err;
    console io{in, out, err};
    // The same memory disk serves as both the disk and the host.
    EXPECT_EQ(c.run(io, disk, disk), c.ended);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // An empty optional matches only where there is no file, while "" asks for a file that exists
    // and is empty, as when 'o' adds nothing.
    EXPECT_EQ(disk.file("stage_1_1"), c.stage);
    // The dialogue's stage_file is local and gone by now, so a lock still held here was not
    // released on that path.
    EXPECT_FALSE(disk.holds_a_lock());
  }
}

// A dialogue that never finishes never starts a save.
TEST(Dialogues, InputEndingHalfWayTouchesNoDisk) {
  // One answer is too few for each of the three: for 'e' the "1" picks the speed, and the input
  // ends at the speed prompt with the stage already opened.
  for (dialogue run : {write_required_values, add_optional_values, edit_speed}) {
    memory_disk disk;
    disk.put_file("stage_1_1", six_lines);
    std::istringstream in("1");
    std::ostringstream out, err;
    console io{in, out, err};
    EXPECT_EQ(run(io, disk, disk), outcome::input_ended);
    // Looks only for try_lock, so whatever opening the stage does may appear in the log.
    for (const std::string& operation : disk.log()) EXPECT_NE(operation, "try_lock");
    EXPECT_EQ(disk.file("stage_1_1"), six_lines);
  }
}

}  // namespace

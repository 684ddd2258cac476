// Input that ends at any question of any dialogue must leave the stage
// exactly as it was, or still missing, and end the program with status 1.

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

// One dialogue, answered in full: each answer with the prompt that asks it.
struct dialogue {
  const char* name;
  char choice;
  std::vector<std::pair<std::string, std::string>> steps;  // prompt, answer
};

TEST(Interruption, EveryPromptOfEveryDialogueLeavesTheStageAlone) {
  const std::vector<dialogue> dialogues = {
      {"required values",
       'r',
       {{adding_header + speed_prompt, "100"},
        {speed_done + track_prompt, "i"},
        {track_done + length_prompt, "1500"},
        {length_done + obstacle_prompt, "1"},
        {obstacle_done + trail_prompt, "20"},
        {trail_done + pass_prompt, "30"},
        {pass_done + generator_prompt, "4"}}},
      {"bonuses",
       'o',
       {{bonus_prompt, "y"},
        {bonus_kind_prompt, "s"},
        {bonus_start_prompt, "20"},
        {bonus_start_done + bonus_appear_prompt, "30"}}},
      {"zone",
       'o',
       {{bonus_prompt, "n"},
        {zone_prompt, "y"},
        {zone_kind_prompt, "2"},
        {zone_kind_done + zone_start_prompt, "700"}}},
      {"speed edit", 'e', {{edit_prompt, "1"}, {speed_prompt, "95"}}},
  };
  const std::string old_stage = six_lines + "zones: nebula@ 700";
  int points = 0;
  for (const dialogue& d : dialogues) {
    std::string input(1, d.choice), shown = start;
    for (const auto& [prompt, answer] : d.steps) {
      shown += prompt;
      for (bool had_stage : {true, false}) {
        SCOPED_TRACE(std::string(d.name) + ", input ends at: " + prompt +
                     (had_stage ? " (over a stage)" : " (no stage file)"));
        program_run program;
        if (had_stage) program.write_stage(old_stage);
        program.run(input + "\n");
        EXPECT_EQ(program.out, shown + "\n");
        EXPECT_EQ(program.err, had_stage ? input_ended : input_ended_no_stage);
        EXPECT_EQ(program.status, 1);
        EXPECT_EQ(program.stage(),
                  had_stage ? std::optional<std::string>(old_stage) : std::nullopt);
        EXPECT_EQ(program.files(), had_stage ? "stage_1_1" : "");
        ++points;
      }
      input += " " + answer;
    }
  }
  RecordProperty("interruption_points", points);
}

// Input that ends after a refused answer: the prompt was asked again, and
// the stage is still left alone.
TEST(Interruption, AfterARefusedAnswer) {
  program_run program;
  program.write_stage(six_lines);
  program.run("e\n1\n59\n");
  EXPECT_EQ(program.out, start + edit_prompt + speed_prompt + speed_prompt + "\n");
  EXPECT_EQ(program.err, input_ended);
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(program.stage(), six_lines);
}

}  // namespace

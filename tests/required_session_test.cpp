// Menu choice 'r', run as a whole program.

#include <gtest/gtest.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

TEST(RequiredSession, WritesTheSixLineStage) {
  program_run program;
  // The answers end back at the menu, where x exits, so the expected output holds the opening text
  // twice, once on each side of the dialogue.
  program.run(six_line_answers + "x\n");
  EXPECT_EQ(program.out, start + required_dialogue + start);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.stage(), six_lines);
  EXPECT_EQ(program.files(), "stage_1_1");
}

// Text mode: LF here, CR LF on Windows, and nothing else differs; also when
// a stage is replaced and then added to.
TEST(RequiredSession, StageFileHasThePlatformsLineEnds) {
  program_run program;
  // The old stage carries a bonuses line for all, so a replace that kept any of the old text would
  // show beside the shields line added afterwards.
  program.write_stage(six_lines + "\nbonuses: all, 20-30, 1-1\n");
  // One run makes both saves: the six answers replace the stage, then choice o adds to it, with s
  // giving shields and 20 and 30 giving 20-30.
  program.run(six_line_answers + "o\ny\ns\n20\n30\nx\n");
  EXPECT_EQ(program.status, 0);
#ifdef _WIN32
  EXPECT_EQ(program.stage_bytes(),
            "# orvane\r\n# stage 1-1\r\n\r\nspeed: 100\r\ntrack: in:1500\r\n"
            "obstacles: cubes, 20-30, 4\r\n\r\nbonuses: shields, 20-30, 1-1\r\n");
#else
  EXPECT_EQ(program.stage_bytes(),
            "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n"
            "\nbonuses: shields, 20-30, 1-1\n");
#endif
  EXPECT_EQ(program.files(), "stage_1_1");
}

TEST(RequiredSession, AnswersOnTheMenuLineAndWindowsLineEnds) {
  program_run program;
  // The first answer shares a line with the menu choice, and each line ends in CR LF. The CR must
  // not count as part of an answer, or the output would differ from that of the plain session.
  program.run("r100\r\ni\r\n1500\r\n1\r\n20\r\n30\r\n4\r\nx\r\n");
  EXPECT_EQ(program.out, start + required_dialogue + start);
  EXPECT_EQ(program.stage(), six_lines);
}

TEST(RequiredSession, WritesEachAnswerIntoItsLine) {
  // Each row gives its name, the answers, the stage there before (nullptr for none) and the stage
  // expected. In the refused row 59, 131 and abc are passed over before 90 becomes the speed, and
  // 499 and 2701 before 800 becomes the length. The last row's old bonuses and zones must be gone.
  expect_stages(
      'r',
      {
          {"highest values, random track, all obstacles", "130 r 2700 6 80 90 15", nullptr,
           "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: random:2700\nobstacles: all, 80-90, 15\n"},
          {"lowest values, outside", "60 o 500 2 20 30 4", nullptr,
           "# orvane\n# stage 1-1\n\nspeed: 60\ntrack: out:500\nobstacles: beams, 20-30, 4\n"},
          {"pass score below the trail start", "100 f 1000 3 80 30 4", nullptr,
           "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: flat:1000\nobstacles: spiikes, 80-30, 4\n"},
          {"refused answers are asked again",
           "59 131 abc 90 1 I i 499 2701 800 0 7 4 19 81 50 29 91 "
           "40 3 16 5",
           nullptr,
           "# orvane\n# stage 1-1\n\nspeed: 90\ntrack: in:800\nobstacles: rollers, 50-40, 5\n"},
          {"bouncers, over a stage that held bonuses and zones", "100 i 1500 5 20 30 4",
           "# orvane\n# stage 1-1\n\nspeed: 70\ntrack: in:900\nobstacles: all, 20-30, 4\n"
           "\nbonuses: all, 20-30, 1-1\nzones: nebula@ 700",
           "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: bouncers, 20-30, 4\n"},
      });
}

TEST(RequiredSession, RefusedAnswersRepeatOnlyTheirPrompt) {
  program_run program;
  program.run("r 59 100 1 I i 1500 0 7 1 20 30 4 x");
  EXPECT_EQ(program.out, start + adding_header + speed_prompt + speed_prompt + speed_done +
                             track_prompt + track_prompt + track_prompt + track_done +
                             length_prompt + length_done + obstacle_prompt + obstacle_prompt +
                             obstacle_prompt + obstacle_done + trail_prompt + trail_done +
                             pass_prompt + pass_done + generator_prompt + generator_done +
                             level_complete + start);
  EXPECT_EQ(program.stage(), six_lines);
}

TEST(RequiredSession, WritesThroughASymbolicLinkInPlace) {
  SKIP_UNLESS_POSIX();
  program_run program;
  write_file(program.work() / "real_stage", "old");
  std::filesystem::create_symlink("real_stage", program.work() / "stage_1_1");
  program.run(six_line_answers + "x\n");
  // A new file renamed over the link itself would fail here, and the target would still hold the
  // old text.
  EXPECT_TRUE(std::filesystem::is_symlink(program.work() / "stage_1_1"));
  EXPECT_EQ(read_file(program.work() / "real_stage"), six_lines);
  EXPECT_EQ(program.files(), "real_stage stage_1_1");
}

TEST(RequiredSession, DanglingLinkGetsItsTargetOnlyWhenTheStageIsWritten) {
  SKIP_UNLESS_POSIX();
  program_run program;
  std::filesystem::create_symlink("made_stage", program.work() / "stage_1_1");
  // Input ends after the speed, so the run exits with 1 before there is a stage to write.
  program.run("r\n100\n");
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(program.files(), "stage_1_1") << "no target made for an abandoned dialogue";
  // The same directory is used again, so the link still dangles when the full session saves
  // through it.
  program.run(six_line_answers + "x\n");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(read_file(program.work() / "made_stage"), six_lines);
}

}  // namespace

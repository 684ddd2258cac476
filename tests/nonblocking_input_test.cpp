// Standard input with O_NONBLOCK set, such as a pipe a parent made
// non-blocking: a read that finds the pipe empty is no end of input. The
// program must wait for the answers, without spinning, and still see the
// end of input when the pipe is closed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

constexpr int pause_ms = 150;

void pause() { usleep(pause_ms * 1000); }

// Whether the program's standard input really is non-blocking, where Linux
// shows it; nothing to check elsewhere.
void expect_nonblocking_input(pid_t pid) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/0");
  std::string field;
  while (info >> field) {
    if (field != "flags:") continue;
    std::string octal;
    info >> octal;
    EXPECT_NE(std::stol(octal, nullptr, 8) & O_NONBLOCK, 0) << "the test's own setup";
    return;
  }
}

launch_options nonblocking() {
  launch_options how;
  how.nonblocking_input = true;
  return how;
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(NonBlockingInput, AnswersThatComeLateAreWaitedFor) {
  program_run dir;
  live_program program(dir.work(), nonblocking());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for(start));
  expect_nonblocking_input(program.pid());
  // Each part comes only after the program has found the pipe empty.
  const std::pair<std::string, std::string> parts[] = {
      {"r\n", adding_header + speed_prompt},
      {"100\ni\n1500\n",
       speed_done + track_prompt + track_done + length_prompt + length_done + obstacle_prompt},
      {"1\n20\n30\n4\n", obstacle_done + trail_prompt + trail_done + pass_prompt + pass_done +
                             generator_prompt + generator_done + level_complete + start},
  };
  for (const auto& [answers, shown] : parts) {
    pause();
    ASSERT_TRUE(program.send(answers));
    ASSERT_TRUE(program.wait_for(shown));
  }
  pause();
  ASSERT_TRUE(program.send("x\n"));
  program.close_input();
  int status = program.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.out, start + required_dialogue + start);
  EXPECT_EQ(dir.stage(), six_lines);
  EXPECT_EQ(dir.files(), "stage_1_1");
  // Four pauses: a program that tried its reads again and again would
  // have used the processor for most of them.
  EXPECT_LT(cpu_seconds(program.usage), 4 * pause_ms / 1000.0 / 3)
      << "the program spun on the empty pipe";
}

TEST(NonBlockingInput, APipeClosedHalfWayIsStillTheEndOfInput) {
  program_run dir;
  dir.write_stage(six_lines);
  live_program program(dir.work(), nonblocking());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send("r\n100\n"));
  const std::string shown = start + adding_header + speed_prompt + speed_done + track_prompt;
  ASSERT_TRUE(program.wait_for(shown));
  pause();
  program.close_input();
  int status = program.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(program.err, input_ended);
  EXPECT_EQ(program.out, shown + "\n");
  EXPECT_EQ(dir.stage(), six_lines);
  EXPECT_EQ(dir.files(), "stage_1_1");
}

}  // namespace

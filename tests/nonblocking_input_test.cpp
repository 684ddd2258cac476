// Standard input with O_NONBLOCK set, such as a pipe a parent made
// non-blocking: a read that finds the pipe empty is no end of input. The
// program must wait for the answers, without spinning, and still see the
// end of input when the pipe is closed.
//
// Linux shows what the program does while the test holds its answers back:
// the flags of its standard input in /proc/<pid>/fdinfo/0, and the system
// call it waits in in /proc/<pid>/syscall. A program whose reads block
// waits in read(2); this one must have found the pipe empty and wait in
// poll(2), which is also how the test knows that its answers come late.
// Where the system does not show both, the tests are skipped, saying so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

constexpr int pause_ms = 150;

void pause() { usleep(pause_ms * 1000); }

// Whether the program's standard input is non-blocking now; nothing where
// the system does not show a descriptor's flags.
std::optional<bool> input_is_nonblocking(pid_t pid) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/0");
  std::string field;
  while (info >> field) {
    if (field != "flags:") continue;
    std::string octal;
    if (!(info >> octal)) return std::nullopt;
    return (std::stol(octal, nullptr, 8) & O_NONBLOCK) != 0;
  }
  return std::nullopt;
}

// What the process is doing: the number of the system call it waits in, -1
// while it runs or waits outside one; nothing where the system cannot tell.
std::optional<long> call_waited_in(pid_t pid) {
  std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(state >> first)) return std::nullopt;
  if (first == "running") return -1;
  try {
    return std::stol(first);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_poll(long call) {
#ifdef SYS_poll
  if (call == SYS_poll) return true;
#endif
  return call == SYS_ppoll;
}

// Waits until the program waits for input, and tells in which call: "poll"
// once it has found its non-blocking input empty, "read" where its read
// blocks, "neither" where it is seen in neither within a few seconds.
std::string waits_for_input(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<long> call = call_waited_in(pid);
    if (call && is_poll(*call)) return "poll";
    if (call && *call == SYS_read) return "read";
    usleep(5000);
  }
  return "neither";
}

// Skips the test where the system shows neither what the program's input
// is nor what the program waits in.
#define SKIP_UNLESS_LINUX_TELLS(pid)                                                 \
  do {                                                                               \
    if (!input_is_nonblocking(pid))                                                  \
      GTEST_SKIP() << "this system shows no descriptor flags in /proc/<pid>/fdinfo"; \
    if (!call_waited_in(pid))                                                        \
      GTEST_SKIP() << "this system does not show the call a process waits in "       \
                      "(/proc/<pid>/syscall)";                                       \
  } while (false)

// Holds the answers back until the program has read its input, found the
// pipe empty and waits for more: it read non-blocking, and what is sent
// next comes late.
void expect_waiting_on_empty_input(pid_t pid) {
  pause();
  EXPECT_EQ(input_is_nonblocking(pid), true) << "the test's own setup";
  EXPECT_EQ(waits_for_input(pid), "poll")
      << "the program should have found its non-blocking input empty and wait in poll(2)";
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
  SKIP_UNLESS_LINUX_TELLS(program.pid());
  // Each part comes only after the program has found the pipe empty.
  const std::pair<std::string, std::string> parts[] = {
      {"r\n", adding_header + speed_prompt},
      {"100\ni\n1500\n",
       speed_done + track_prompt + track_done + length_prompt + length_done + obstacle_prompt},
      {"1\n20\n30\n4\n", obstacle_done + trail_prompt + trail_done + pass_prompt + pass_done +
                             generator_prompt + generator_done + level_complete + start},
  };
  for (const auto& [answers, shown] : parts) {
    expect_waiting_on_empty_input(program.pid());
    ASSERT_TRUE(program.send(answers));
    ASSERT_TRUE(program.wait_for(shown));
  }
  expect_waiting_on_empty_input(program.pid());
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
  SKIP_UNLESS_LINUX_TELLS(program.pid());
  // The end comes only after the program has found the pipe empty.
  expect_waiting_on_empty_input(program.pid());
  program.close_input();
  int status = program.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(program.err, input_ended);
  EXPECT_EQ(program.out, shown + "\n");
  EXPECT_EQ(dir.stage(), six_lines);
  EXPECT_EQ(dir.files(), "stage_1_1");
}

}  // namespace

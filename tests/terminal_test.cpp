// The program on a real (pseudo-)terminal, driven as a person would: each
// answer is typed only once its prompt has fully appeared. A prompt left in
// a buffer while the program waits shows up as a wait that runs out.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;
using std::chrono::steady_clock;

class terminal {
 public:
  // Starts the program on a new terminal, in `dir`. With `ignore_hangup`
  // the program outlives the terminal, and its reads fail instead.
  terminal(const std::filesystem::path& dir, bool ignore_hangup = false) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (ignore_hangup) signal(SIGHUP, SIG_IGN);
      if (chdir(dir.c_str()) == 0) execl(STAGE_CREATOR_PATH, STAGE_CREATOR_PATH, nullptr);
      _exit(127);
    }
  }
  ~terminal() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    hang_up();
  }
  bool started() const { return pid_ > 0; }

  // Waits, at most a few seconds, until `text` has appeared after what
  // earlier waits saw. The terminal shows each line end as CR LF.
  bool wait_for(const std::string& text) {
    std::string shown;
    for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::string::size_type at = screen_.find(shown, seen_);
      if (at != std::string::npos) {
        seen_ = at + shown.size();
        return true;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
        ADD_FAILURE() << "did not appear: " << text << "\nscreen:\n" << screen_;
        return false;
      }
    }
  }

  // Types `keys` as a person would, ending the line with Enter.
  void type(const std::string& keys) { send(keys + "\r"); }
  void send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Waits, at most a few seconds, for the program to end; its wait status.
  int wait_end() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end";
        return -1;
      }
      if (master_ >= 0)
        read_some(10);
      else
        usleep(10000);
    }
    ended_ = true;
    return status;
  }

 private:
  bool read_some(int milliseconds) {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string screen_;               // everything the terminal has shown
  std::string::size_type seen_ = 0;  // where the next wait starts looking
};

TEST(Terminal, WholeRequiredDialogueWaitingForEachPrompt) {
  program_run program;
  terminal tty(program.work());
  ASSERT_TRUE(tty.started());
  const std::pair<std::string, std::string> steps[] = {
      {start, "r"},
      {adding_header + speed_prompt, "100"},
      {speed_done + track_prompt, "i"},
      {track_done + length_prompt, "1500"},
      {length_done + obstacle_prompt, "1"},
      {obstacle_done + trail_prompt, "20"},
      {trail_done + pass_prompt, "30"},
      {pass_done + generator_prompt, "4"},
      {generator_done + level_complete + start, "x"},
  };
  for (const auto& [prompt, answer] : steps) {
    ASSERT_TRUE(tty.wait_for(prompt));
    tty.type(answer);
    ASSERT_TRUE(tty.wait_for(answer + "\n")) << "the terminal echoes the answer";
  }
  int status = tty.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(program.stage(), six_lines);
}

struct interrupt_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> steps;  // prompt, answer
  std::string last_prompt;                                 // where Ctrl-C is pressed
};

TEST(Terminal, CtrlCHalfWayLeavesTheStageAsItWas) {
  const interrupt_case cases[] = {
      {"required values",
       {{start, "r"}, {speed_prompt, "130"}, {track_prompt, "r"}},
       length_prompt},
      {"optional values",
       {{start, "o"}, {bonus_prompt, "y"}, {bonus_kind_prompt, "b"}},
       bonus_start_prompt},
  };
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(six_lines);
    terminal tty(program.work());
    ASSERT_TRUE(tty.started());
    for (const auto& [prompt, answer] : c.steps) {
      ASSERT_TRUE(tty.wait_for(prompt));
      tty.type(answer);
    }
    ASSERT_TRUE(tty.wait_for(c.last_prompt));
    tty.send("\x03");  // the terminal's interrupt character
    EXPECT_TRUE(tty.wait_for(interrupted)) << "the terminal shows standard error too";
    int status = tty.wait_end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(program.stage(), six_lines);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

TEST(Terminal, HangUpHalfWayEndsTheInput) {
  program_run program;
  program.write_stage(six_lines);
  terminal tty(program.work(), true);
  ASSERT_TRUE(tty.started());
  ASSERT_TRUE(tty.wait_for(start));
  tty.type("r");
  ASSERT_TRUE(tty.wait_for(speed_prompt));
  tty.hang_up();
  int status = tty.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(program.stage(), six_lines);
}

}  // namespace

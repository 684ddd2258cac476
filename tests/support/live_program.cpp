#include "tests/support/live_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "tests/support/manual_diagnostics.h"

using std::chrono::steady_clock;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int milliseconds_until(steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What the child does between fork and exec: only calls that are safe in a
// copy of a process that may have threads, on what was made before fork.

// Puts `fd` at `target`, open across exec; false when it cannot.
bool place(int fd, int target) {
  if (fd < 0) return false;
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  bool placed = dup2(fd, target) == target;
  close(fd);
  return placed;
}

// Puts standard stream `target` on the redirection, or on `pipe_end`.
bool redirect(const std::optional<redirection>& to, int target, int pipe_end, int flags) {
  if (!to) return dup2(pipe_end, target) == target;
  if (!to->path) return close(target) == 0 || errno == EBADF;
  return place(open(to->path->c_str(), flags, 0644), target);
}

// The rest of the child's start, on both kinds of streams; never returns.
[[noreturn]] void run_child(const char* dir, const launch_options& how,
                            const std::vector<char*>& argv) {
  if (chdir(dir) != 0) _exit(127);
  if (how.nonblocking_input &&
      fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK) != 0)
    _exit(127);
  // Every signal at its default, whatever the tests were started with (a
  // shell starts a background job with SIGINT ignored), but those asked for.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) signal(signal_number, SIG_DFL);
  for (int signal_number : how.ignored_signals) signal(signal_number, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

live_program::live_program(const std::filesystem::path& dir)
    : live_program(dir, launch_options{}) {}

live_program::live_program(const std::filesystem::path& dir, const launch_options& how)
    : output_limit_(how.output_limit) {
  // A program that ends early must fail the test, not kill it by SIGPIPE
  // when the test writes its next answer.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words = how.wrapper;
  words.emplace_back(STAGE_CREATOR_PATH);
  words.insert(words.end(), how.arguments.begin(), how.arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (how.terminal) {
    start_on_terminal(dir, how, argv);
  } else {
    start_on_pipes(dir, how, argv);
  }
  if (pid_ < 0) ADD_FAILURE() << "the program could not be started";
}

void live_program::start_on_pipes(const std::filesystem::path& dir, const launch_options& how,
                                  const std::vector<char*>& argv) {
  const std::string where = dir.string();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    for (int* ends : {in, out, err})
      for (int i : {0, 1}) close_fd(ends[i]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, so that a wrapper and the program are ended together.
    setpgid(0, 0);
    if (!redirect(how.input, STDIN_FILENO, in[0], O_RDONLY) ||
        !redirect(how.output, STDOUT_FILENO, out[1], O_WRONLY | O_CREAT | O_TRUNC) ||
        dup2(how.error_into_output ? STDOUT_FILENO : err[1], STDERR_FILENO) < 0)
      _exit(127);
    run_child(where.c_str(), how, argv);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (how.input) close_fd(in_);
  if (how.output) close_fd(out_);
  if (pid_ < 0) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }
}

void live_program::start_on_terminal(const std::filesystem::path& dir, const launch_options& how,
                                     const std::vector<char*>& argv) {
  const std::string where = dir.string();
  int terminal = -1;
  // The child leads a session of its own, with the new terminal as its
  // controlling terminal and its three standard streams.
  pid_ = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid_ == 0) run_child(where.c_str(), how, argv);
  if (pid_ < 0) return;
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  in_ = terminal;
  out_ = fcntl(terminal, F_DUPFD_CLOEXEC, 0);
}

live_program::~live_program() {
  // Each whole line the program wrote to standard error has its entry in
  // the manual.
  expect_documented(err);
  if (pid_ > 0 && !ended()) kill_all();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void live_program::kill_all() {
  if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  ended_ = true;
}

bool live_program::send(const std::string& bytes) {
  std::string::size_type done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::string::size_type>(n);
  }
  return true;
}

void live_program::close_input() {
  close_fd(in_);
  // A terminal hangs up only once every descriptor of its other side is closed.
  if (err_ < 0) close_fd(out_);
}

bool live_program::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        std::string::size_type at = out.find(text, seen_);
        if (at != std::string::npos) seen_ = at + text.size();
        return at != std::string::npos;
      },
      text, limit);
}

bool live_program::wait_for_error(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until([&] { return err.find(text) != std::string::npos; }, text, limit);
}

bool live_program::told(const std::string& text, std::chrono::milliseconds within) {
  const auto deadline = steady_clock::now() + within;
  while (err.find(text) == std::string::npos) {
    const int left = milliseconds_until(deadline);
    if (!read_some(left) && (left == 0 || (out_ < 0 && err_ < 0))) return false;
  }
  return true;
}

bool live_program::wait_until(const std::function<bool()>& appeared, const std::string& text,
                              std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!appeared()) {
    int left = milliseconds_until(deadline);
    if (left == 0 || (out_ < 0 && err_ < 0)) {
      ADD_FAILURE() << "did not appear: " << text << "\nstandard output:\n"
                    << out << "\nstandard error:\n"
                    << err;
      return false;
    }
    read_some(left);
  }
  return true;
}

bool live_program::ended() {
  if (ended_ || pid_ <= 0) return true;
  int status = 0;
  pid_t done = wait4(pid_, &status, WNOHANG, &usage);
  if (done == pid_) {
    ended_ = true;
    status_ = status;
  }
  return ended_;
}

int live_program::wait_end(std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!ended() || out_ >= 0 || err_ >= 0) {
    if (steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the program did not end within " << limit.count()
                    << " ms\nstandard output:\n"
                    << out << "\nstandard error:\n"
                    << err;
      if (!ended()) kill_all();
      return -1;
    }
    if (out_ >= 0 || err_ >= 0) {
      read_some(10);
    } else {
      usleep(1000);
    }
  }
  return status_;
}

bool live_program::read_some(int milliseconds) {
  pollfd ready[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  int n = poll(ready, 2, milliseconds);
  if (n <= 0) return false;
  for (pollfd& one : ready) {
    if (one.fd < 0 || one.revents == 0) continue;
    char buffer[65536];
    ssize_t count = read(one.fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    int& fd = one.fd == out_ ? out_ : err_;
    std::string& text = one.fd == out_ ? out : err;
    // A terminal whose other side has closed reads as an error, EIO.
    if (count <= 0) {
      close_fd(fd);
      continue;
    }
    text.append(buffer, std::min(static_cast<std::size_t>(count), output_limit_ - text.size()));
    if (text.size() >= output_limit_) close_fd(fd);
  }
  return true;
}

#include "tests/support/live_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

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

}  // namespace

live_program::live_program(const std::filesystem::path& dir) : live_program(dir, options{}) {}

live_program::live_program(const std::filesystem::path& dir, const options& how) {
  // A program that ends early must fail the test, not kill it by SIGPIPE
  // when the test writes its next answer.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a process that may have threads.
  std::vector<std::string> words = how.wrapper;
  words.emplace_back(STAGE_CREATOR_PATH);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string where = dir.string();
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0 || chdir(where.c_str()) != 0)
      _exit(127);
    if (how.nonblocking_input &&
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK) != 0)
      _exit(127);
    signal(SIGPIPE, SIG_DFL);
    for (int signal_number : how.ignored_signals) signal(signal_number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }
}

live_program::~live_program() {
  if (pid_ > 0 && !ended()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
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

void live_program::close_input() { close_fd(in_); }

bool live_program::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    std::string::size_type at = out.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    int left = milliseconds_until(deadline);
    if (left == 0 || (out_ < 0 && err_ < 0)) {
      ADD_FAILURE() << "did not appear: " << text << "\nstandard output:\n"
                    << out << "\nstandard error:\n"
                    << err;
      return false;
    }
    read_some(left);
  }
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
      ADD_FAILURE() << "the program did not end\nstandard output:\n"
                    << out << "\nstandard error:\n"
                    << err;
      if (!ended()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
      }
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
    if (count <= 0) {
      close_fd(fd);
      continue;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return true;
}

bool strace_works() { return std::system("strace -o /dev/null true > /dev/null 2>&1") == 0; }

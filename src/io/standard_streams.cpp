#include "io/standard_streams.h"

#ifndef _WIN32

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "io/console.h"

namespace {

// Waits until `fd` has something for `events`; false when it never will.
bool await(int fd, short events) {
  pollfd ready{fd, events, 0};
  for (;;) {
    int n = poll(&ready, 1, -1);
    // A hang-up or error on the descriptor counts as ready too: the repeated read or write then
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Set by the handler of SIGCONT: the program has been continued since a
// read began to wait.
volatile std::sig_atomic_t resumed = 0;

void note_resumed(int) { resumed = 1; }

}  // namespace

void input_buffer::wake_on_resume() {
  struct sigaction action {};
  action.sa_handler = note_resumed;
  sigemptyset(&action.sa_mask);
  // SA_RESTART keeps every other call going, as the other handlers do;
  // poll(2) is never restarted after a handler, whatever its flags, so the
  // wait for input wakes. A wait in read(2) would not: Ctrl-Z runs the
  // stop's handler first, whose SA_RESTART sends the read back to waiting
  // once the program is continued.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGCONT, &action, nullptr) == 0) wakes_on_resume_ = true;
}

// Waits until the descriptor has something to read, an end or an error
// among it, for read(2) to take. Every handler's signal wakes the wait: a
// continue after a stop throws, any other waits on. A continue noted
// before the wait began is dropped: it came while the program was at work
// (a stop that a save held back), and the question shown since stands
// below the shell's lines already.
void input_buffer::await_input() {
  resumed = 0;
  pollfd ready{fd_, POLLIN, 0};
  while (poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return;
    if (resumed) {
      resumed = 0;
      throw input_resumed{};
    }
  }
}

input_buffer::int_type input_buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    if (wakes_on_resume_) await_input();
    ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      setg(buffer_, buffer_, buffer_ + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && await(fd_, POLLIN)) continue;
    return traits_type::eof();
  }
}

bool output_buffer::write_out() {
  const char* from = pbase();
  const char* to = pptr();
  // Empties the buffer before writing, so bytes that cannot be written are dropped, not tried
  // again; `from` and `to` still mark them.
  setp(buffer_, buffer_ + sizeof buffer_);
  if (error_ != 0) return false;
  while (from < to) {
    ssize_t n = write(fd_, from, static_cast<std::size_t>(to - from));
    if (n > 0) {
      from += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && await(fd_, POLLOUT)) continue;
    // A write that returns 0 sets no errno, so EIO is kept for it.
    error_ = n < 0 ? errno : EIO;
    return false;
  }
  return true;
}

output_buffer::int_type output_buffer::overflow(int_type c) {
  if (!write_out()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int output_buffer::sync() {
  if (pptr() == pbase()) return error_ == 0 ? 0 : -1;
  return write_out() ? 0 : -1;
}

#endif

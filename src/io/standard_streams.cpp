/*
 * Signals and descriptors that are not ready are dealt with here, by trying the call again or
 * sleeping in poll(), so the streams above meet only data, an end or an error. Overflow, sync and
 * the destructor all empty the buffer through write_out(), which keeps the first error.
 */
#include "io/standard_streams.h"

#ifndef _WIN32

#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

input_buffer::int_type input_buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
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

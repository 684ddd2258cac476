#pragma once

#include <streambuf>

// Standard input and output as the console uses them on POSIX systems:
// plain read(2) and write(2) on descriptors 0 and 1, and 2 for errors.
//
// Input that is non-blocking is waited on, never taken for its end; a read
// error ends the input as its end does. Output is held until flushed, so
// that each prompt leaves in one write; a write error is kept, to be told
// once at exit, and what follows is dropped.
//
// At a terminal, a read that waits wakes when the program is continued
// after a stop, and throws input_resumed, so that the question is shown
// again below what the shell wrote meanwhile.

#ifndef _WIN32

class input_buffer : public std::streambuf {
 public:
  explicit input_buffer(int fd) : fd_(fd) {}

  // From now on a read that waits throws input_resumed where the program
  // was stopped and has been continued meanwhile. Sets up the handler of
  // SIGCONT, which only notes it.
  void wake_on_resume();

 protected:
  int_type underflow() override;

 private:
  void await_input();

  int fd_;
  bool wakes_on_resume_ = false;
  char buffer_[8192];
};

class output_buffer : public std::streambuf {
 public:
  explicit output_buffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~output_buffer() override { write_out(); }
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  // The error number of the first write that failed, or 0.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool write_out();

  int fd_;
  int error_ = 0;
  char buffer_[65536];
};

#endif

#include "stage/stage_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

bool stage_file::open(mode m) {
  // Checks that the file can be written, changing nothing. An existing file
  // is opened for update, which neither creates, truncates nor moves it. A
  // missing one is created to see that it can be, and removed again: it
  // appears only at close(). (C streams: a file stream would also set up a
  // locale, twice an action.)
  errno = 0;
  std::FILE* probe = std::fopen(name, "r+");
  bool missing = probe == nullptr && errno == ENOENT;
  if (probe == nullptr) {
    // Missing, or not readable (a write-only file): appending also creates
    // a missing file and changes no byte of an existing one.
    errno = 0;
    probe = std::fopen(name, "a");
  }
  if (probe == nullptr) {
    report("cannot open", errno);
    return false;
  }
  std::fclose(probe);
  if (missing) {
    // Through a dangling symbolic link the probe made the link's target.
    std::error_code ec;
    fs::path made = fs::canonical(name, ec);
    if (!ec) fs::remove(made, ec);
  }
  mode_ = m;
  pending_.clear();
  return true;
}

void stage_file::write_fragment(std::string_view fragment, int value) {
  if (mode_ == mode::closed) return;
  std::string_view::size_type at = fragment.find("%d");
  if (at == std::string_view::npos) {
    pending_ += fragment;
    return;
  }
  pending_ += fragment.substr(0, at);
  pending_ += std::to_string(value);
  pending_ += fragment.substr(at + 2);
}

void stage_file::close() {
  if (mode_ == mode::closed) return;
  // Text mode: each "\n" becomes the platform's line end.
  const char* how = mode_ == mode::create ? "w" : "a";
  mode_ = mode::closed;
  errno = 0;
  std::FILE* file = std::fopen(name, how);
  if (file == nullptr) {
    report("cannot open", errno);
    return;
  }
  // Unbuffered: the whole stage goes out in one write, and a failure shows
  // at once, with its errno.
  std::setvbuf(file, nullptr, _IONBF, 0);
  bool written = std::fwrite(pending_.data(), 1, pending_.size(), file) == pending_.size();
  if (std::fclose(file) != 0 || !written) report("cannot write", errno);
  pending_.clear();
}

void stage_file::report(std::string_view what, int error_number) {
  err_ << name << ": " << what << ": "
       << (error_number != 0 ? std::strerror(error_number) : "unknown error") << '\n';
}

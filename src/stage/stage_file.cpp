#include "stage/stage_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

bool stage_file::open(mode m) {
  // Opening for appending creates a missing file and changes no existing
  // byte, so it shows whether the file can be written without harming it.
  // A file that was missing is removed again: it appears only at close().
  std::error_code ec;
  bool missing = fs::status(name, ec).type() == fs::file_type::not_found;
  errno = 0;
  std::ofstream probe(name, std::ios::app);
  if (!probe) {
    report("cannot open", errno);
    return false;
  }
  probe.close();
  if (missing) {
    // Through a dangling symbolic link the probe made the link's target.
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
  std::ios::openmode how = mode_ == mode::create ? std::ios::trunc : std::ios::app;
  mode_ = mode::closed;
  errno = 0;
  std::ofstream file(name, std::ios::out | how);
  if (!file) {
    report("cannot open", errno);
    return;
  }
  file.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  file.close();
  if (file.fail()) report("cannot write", errno);
  pending_.clear();
}

void stage_file::report(std::string_view what, int error_number) {
  err_ << name << ": " << what << ": "
       << (error_number != 0 ? std::strerror(error_number) : "unknown error") << '\n';
}

// The floor the stage creator is measured against: the bare job of a
// session, made of the bare system calls and nothing else.
//
// It reads standard input to its end without looking at it. It writes the
// console output that the program printed for the same answers, cut into as
// many pieces of (nearly) equal length as the program has prompts, one
// write(2) a piece. It makes each save durable with the fewest calls that
// can: a replacing save creates a temporary beside the stage (mkstemp),
// writes it, fsyncs it, closes it, renames it over the stage and fsyncs the
// directory (open, fsync, close); an addition opens the stage with
// O_APPEND, writes, fsyncs and closes it. It checks nothing, takes no lock,
// gives the new file no owner, mode or attributes, follows no link and
// parses nothing, and it does not go through the program's own disk: what
// the program spends beyond it is the program's own work.
//
// Usage: baseline OUTPUT WRITES STAGE SAVES UNITS < answers
//   OUTPUT  a file holding the program's standard output for these answers
//   WRITES  how many writes to print it in: the program's prompts
//   STAGE   a file holding what one unit saves: the stage as the program
//           leaves it after a unit, where the unit starts with a replacing
//           save; where it only adds, what it adds
//   SAVES   one unit's saves, in order: 'r' replaces the stage, 'a' adds to
//           it. STAGE is cut into as many pieces, one for each save.
//   UNITS   how many units the session has; 0 for the console alone
// The saves are spread evenly among the console writes. The saves' bytes
// differ from the program's in how they are cut, not in their sum.
// Exits with status 1, the reason on standard error, when a call fails.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "stage/stage_file.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "baseline: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Piece `i` of `n` nearly equal pieces of `text`.
std::string_view piece(std::string_view text, std::size_t i, std::size_t n) {
  std::size_t begin = text.size() * i / n;
  return text.substr(begin, text.size() * (i + 1) / n - begin);
}

void read_to_end() {
  static char buffer[8192];
  ssize_t n = 0;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
  }
  if (n < 0) fail("standard input");
}

void write_all(int fd, std::string_view text, const char* what) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) fail(what);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Temporary, write, fsync, close, rename, the directory's fsync.
void replace(std::string_view text) {
  std::string temporary = std::string(".") + stage_file::name + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("mkstemp");
  write_all(fd, text, "write");
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail(temporary);
  if (::rename(temporary.c_str(), stage_file::name) != 0) fail("rename");
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) fail("the directory");
}

// Open to append, write, fsync, close.
void add(std::string_view text) {
  int fd = ::open(stage_file::name, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail(stage_file::name);
  write_all(fd, text, "write");
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail(stage_file::name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: baseline OUTPUT WRITES STAGE SAVES UNITS < answers\n");
    return 2;
  }
  std::string output = contents(argv[1]);
  std::size_t writes = std::strtoul(argv[2], nullptr, 10);
  std::string stage = contents(argv[3]);
  std::string_view unit = argv[4];
  std::size_t saves = unit.size() * std::strtoul(argv[5], nullptr, 10);
  if (writes == 0 || unit.empty() || unit.find_first_not_of("ra") != std::string_view::npos)
    return 2;

  read_to_end();
  std::size_t saved = 0;
  for (std::size_t i = 0; i < writes; ++i) {
    write_all(STDOUT_FILENO, piece(output, i, writes), "standard output");
    // Save k comes after write k * writes / saves.
    for (; saved < saves && saved * writes <= i * saves; ++saved) {
      std::size_t k = saved % unit.size();
      std::string_view text = piece(stage, k, unit.size());
      if (unit[k] == 'r')
        replace(text);
      else
        add(text);
    }
  }
  return 0;
}

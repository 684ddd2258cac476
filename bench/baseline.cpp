// The floor the stage creator is measured against: what a session of it
// must do at the least, and nothing else.
//
// It reads standard input to its end without looking at it. It writes the
// console output that the program printed for the same answers, cut into as
// many pieces of (nearly) equal length as the program has prompts, one
// write(2) a piece. It saves the stage as the program's save protocol does,
// through the program's own disk: a replacing save makes a temporary, writes
// it, flushes it to storage, closes it, renames it over the stage and
// flushes the directory; an addition opens the stage to append, writes,
// flushes and closes. It takes no lock, checks nothing beforehand and
// parses nothing: what the program spends beyond it is its own work.
//
// Usage: baseline OUTPUT WRITES STAGE SAVES UNITS < answers
//   OUTPUT  a file holding the program's standard output for these answers
//   WRITES  how many writes to print it in: the program's prompts
//   STAGE   a file holding the stage as the program leaves it after a unit
//   SAVES   one unit's saves, in order: 'r' replaces the stage, 'a' adds to
//           it. STAGE is cut into as many pieces, one for each save; as the
//           unit starts with a replacing save, the stage holds STAGE again
//           after every unit.
//   UNITS   how many units the session has; 0 for the console alone
// The saves are spread evenly among the console writes. The saves' bytes
// differ from the program's in how they are cut, not in their sum.
// Exits with status 1, the reason on standard error, when a step fails.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "stage/real_disk.h"
#include "stage/stage_file.h"

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "baseline: %s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

std::string contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot read");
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
  if (n < 0) fail("standard input", "read failed");
}

void print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) fail("standard output", "write failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Temporary, write, flush, close, rename, directory flush.
void replace(disk& on, std::string_view text) {
  std::string path = stage_file::name;
  disk::handle file = 0;
  std::string temporary;
  std::string err;
  if (!on.create_temporary(path, &file, &temporary, &err)) fail("temporary", err);
  if (!on.write(file, text, &err) || !on.sync(file, &err) || !on.close(file, &err))
    fail(temporary, err);
  if (!on.rename(temporary, path, &err)) fail("rename", err);
  if (!on.sync_directory(directory_of(path), &err)) fail("directory", err);
}

// Append, write, flush, close.
void add(disk& on, std::string_view text) {
  disk::handle file = 0;
  std::uint64_t size = 0;
  std::string err;
  if (!on.open_for_append(stage_file::name, &file, &size, &err) || !on.write(file, text, &err) ||
      !on.sync(file, &err) || !on.close(file, &err))
    fail(stage_file::name, err);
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
  if (writes == 0 || unit.find_first_not_of("ra") != std::string_view::npos) return 2;

  read_to_end();
  real_disk disk;
  std::size_t saved = 0;
  for (std::size_t i = 0; i < writes; ++i) {
    print(piece(output, i, writes));
    // Save k comes after write k * writes / saves.
    for (; saved < saves && saved * writes <= i * saves; ++saved) {
      std::size_t k = saved % unit.size();
      std::string_view text = piece(stage, k, unit.size());
      if (unit[k] == 'r')
        replace(disk, text);
      else
        add(disk, text);
    }
  }
  return 0;
}

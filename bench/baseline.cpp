// The floor the stage creator is measured against: the same standard output
// writes with the same bytes, the same opens, writes and closes of the stage
// file, and standard input read to its end, with no parsing at all.
//
// Usage: baseline PLAN < answers > output
// PLAN, written by bench/run from a trace of the program:
//   chunks N, then N lines "<length> <hex bytes>"
//   head K, then K operations; period K, then K operations; repeat R
// An operation is "w I" (write chunk I to standard output), "t" or "a" (open
// stage_1_1 to truncate or to append), "f I" (write chunk I to it) or "c"
// (close it). The head runs once, then the period R times.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct operation {
  char kind;          // 'w', 't', 'a', 'f' or 'c'
  std::size_t chunk;  // for 'w' and 'f'
};

std::vector<operation> read_operations(std::ifstream& plan) {
  std::string word;
  std::size_t count = 0;
  plan >> word >> count;
  std::vector<operation> operations(count);
  for (operation& op : operations) {
    plan >> op.kind;
    if (op.kind == 'w' || op.kind == 'f') plan >> op.chunk;
  }
  return operations;
}

void run(const std::vector<operation>& operations, const std::vector<std::string>& chunks,
         int& stage) {
  for (const operation& op : operations) {
    switch (op.kind) {
      case 'w':
        static_cast<void>(!write(1, chunks[op.chunk].data(), chunks[op.chunk].size()));
        break;
      case 't': stage = open("stage_1_1", O_WRONLY | O_CREAT | O_TRUNC, 0666); break;
      case 'a': stage = open("stage_1_1", O_WRONLY | O_CREAT | O_APPEND, 0666); break;
      case 'f':
        static_cast<void>(!write(stage, chunks[op.chunk].data(), chunks[op.chunk].size()));
        break;
      case 'c': close(stage); break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream plan(argv[1]);
  std::string word;
  std::size_t count = 0;
  plan >> word >> count;
  std::vector<std::string> chunks(count);
  for (std::string& chunk : chunks) {
    std::size_t length = 0;
    plan >> length;
    std::string hex;
    if (length > 0) plan >> hex;
    for (std::size_t i = 0; i < length; ++i)
      chunk += static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  std::vector<operation> head = read_operations(plan), period = read_operations(plan);
  std::size_t repeat = 0;
  plan >> word >> repeat;

  static char buffer[8191];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  int stage = -1;
  run(head, chunks, stage);
  for (std::size_t i = 0; i < repeat; ++i) run(period, chunks, stage);
  return 0;
}

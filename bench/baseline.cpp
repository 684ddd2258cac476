// The floor the stage creator is measured against: the same standard output
// writes with the same bytes, the same system calls on the stage file and its
// directory (the check at a dialogue's start, the lock, the temporary, its
// write, flush to storage and rename, the directory's flush; or the append
// and its flush), and standard input read to its end, with no parsing at all.
//
// Usage: baseline PLAN < answers > output
// PLAN, written by bench/run from a trace of the program:
//   chunks N, then N lines "<length> <hex bytes>"
//   head K, then K operations; period K, then K operations; repeat R;
//   tail K, then K operations
// The head runs once, then the period R times, then the tail. An operation is
// a letter, then a descriptor slot D where it takes one (the descriptor the
// program had), then a chunk I where it writes one:
//   w I    write chunk I to standard output
//   l      lstat stage_1_1             s      stat stage_1_1 (kept for h and m)
//   o D    open stage_1_1 to check it can be written, without blocking
//   a D    open stage_1_1 to append    t D    create a new .stage_1_1.XXXXXX
//   u D    open an unnamed file in "." d D    open "." as a directory
//   k D    flock D exclusively         F D    fstat D
//   h D    fchown D to the owner s saw m D    fchmod D to the mode s saw
//   f D I  write chunk I to D          y D    fsync D
//   c D    close D
//   r      rename the temporary to stage_1_1
//   n      unlink the temporary
// Stops with status 1 when an open, write, flush or rename fails.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct operation {
  char kind = 0;
  std::size_t slot = 0;   // the descriptor it opens or uses
  std::size_t chunk = 0;  // for 'w' and 'f'
};

bool takes_slot(char kind) { return std::string("oatudkFhmfyc").find(kind) != std::string::npos; }

std::vector<operation> read_operations(std::ifstream& plan) {
  std::string word;
  std::size_t count = 0;
  plan >> word >> count;
  std::vector<operation> operations(count);
  for (operation& op : operations) {
    plan >> op.kind;
    if (takes_slot(op.kind)) plan >> op.slot;
    if (op.kind == 'w' || op.kind == 'f') plan >> op.chunk;
  }
  return operations;
}

struct state {
  std::vector<int> fds = std::vector<int>(64, -1);
  struct stat seen {};
  std::string temporary;
  unsigned long long unique = 0;
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  _exit(1);
}

int checked(int fd, const char* what) {
  if (fd < 0) fail(what);
  return fd;
}

// A temporary with a name of six random letters, as the program makes one.
int create_temporary(state& s) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (;;) {
    s.unique += 0x9e3779b97f4a7c15ULL;
    unsigned long long bits = (s.unique ^ (s.unique >> 31)) * 0xbf58476d1ce4e5b9ULL;
    s.temporary = ".stage_1_1.";
    for (int i = 0; i < 6; ++i, bits /= sizeof letters - 1)
      s.temporary += letters[bits % (sizeof letters - 1)];
    int fd = open(s.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return checked(fd, "temporary");
  }
}

void write_all(int fd, const std::string& data) {
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write");
}

void run(const std::vector<operation>& operations, const std::vector<std::string>& chunks,
         state& s) {
  for (const operation& op : operations) {
    int& fd = s.fds[op.slot];
    struct stat ignored {};
    switch (op.kind) {
      case 'w': write_all(1, chunks[op.chunk]); break;
      case 'l': lstat("stage_1_1", &ignored); break;
      case 's': stat("stage_1_1", &s.seen); break;
      case 'o':
        fd = checked(open("stage_1_1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), "check");
        break;
      case 'a':
        fd = checked(open("stage_1_1", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                     "append");
        break;
      case 't': fd = create_temporary(s); break;
      case 'u': fd = checked(open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600), "unnamed"); break;
      case 'd': fd = checked(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "directory"); break;
      case 'k':
        if (flock(fd, LOCK_EX) != 0) fail("flock");
        break;
      case 'F': fstat(fd, &ignored); break;
      case 'h': static_cast<void>(fchown(fd, s.seen.st_uid, s.seen.st_gid)); break;
      case 'm':
        if (fchmod(fd, s.seen.st_mode & 07777) != 0) fail("fchmod");
        break;
      case 'f': write_all(fd, chunks[op.chunk]); break;
      case 'y':
        if (fsync(fd) != 0) fail("fsync");
        break;
      case 'c':
        close(fd);
        fd = -1;
        break;
      case 'r':
        if (rename(s.temporary.c_str(), "stage_1_1") != 0) fail("rename");
        break;
      case 'n': unlink(s.temporary.c_str()); break;
      default: fail("unknown operation");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<std::string> chunks;
  std::vector<operation> head, period, tail;
  std::size_t repeat = 0;
  {
    std::ifstream plan(argv[1]);
    std::string word;
    std::size_t count = 0;
    plan >> word >> count;
    chunks.resize(count);
    for (std::string& chunk : chunks) {
      std::size_t length = 0;
      plan >> length;
      std::string hex;
      if (length > 0) plan >> hex;
      for (std::size_t i = 0; i < length; ++i)
        chunk += static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    head = read_operations(plan);
    period = read_operations(plan);
    plan >> word >> repeat;
    tail = read_operations(plan);
    if (!plan) return 2;
    for (const auto* part : {&head, &period, &tail})
      for (const operation& op : *part)
        if (op.slot >= 64 || ((op.kind == 'w' || op.kind == 'f') && op.chunk >= chunks.size()))
          return 2;
  }  // the plan is closed: the descriptors opened below are the program's

  static char buffer[8192];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  state s;
  s.unique = static_cast<unsigned long long>(getpid()) ^
             static_cast<unsigned long long>(std::time(nullptr)) << 20;
  run(head, chunks, s);
  for (std::size_t i = 0; i < repeat; ++i) run(period, chunks, s);
  run(tail, chunks, s);
  return 0;
}

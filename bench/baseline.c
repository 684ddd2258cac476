/* The floor the stage creator is measured against: the bare job of a
 * session, made of the bare system calls and nothing else.
 *
 * Before any of the session's work it reads all of its inputs into memory:
 * the console output the program printed for the same answers, the stage
 * text to save, and standard input, which it reads to its end without
 * looking at it. Then it writes the console output cut into as many pieces
 * of (nearly) equal length as the program has prompts, one write(2) a
 * piece, and makes each save durable with the fewest calls that can:
 *
 *   replacing save: open and close the stage, checking it can be written
 *                   (a stage not there yet fails the open, and has nothing
 *                   to close); open a temporary beside it, write, fsync,
 *                   close; rename it over the stage; open the directory,
 *                   fsync, close: 10 calls
 *   addition:       open and close the stage, checking it can be written;
 *                   open it with O_APPEND, write, fsync, close: 6 calls
 *   rewrite in place: open the stage to read and write (which checks it
 *                   can be written), read it, pwrite the new bytes at its
 *                   start, ftruncate to their length, fsync, close:
 *                   6 calls; the stage keeps its file, and every other
 *                   name it has
 *
 * It takes no lock, gives the new file no owner, mode or attributes,
 * follows no link, parses nothing and links nothing of the program: what
 * the program spends beyond it is the program's own work. It is C, with no
 * stdio on the way, so that it starts as a program with the C library
 * alone does.
 *
 * Its calls do not depend on the size of its inputs, so that a session's
 * calls less those of a session of 'x' alone are the console's writes and
 * the saves' calls, exactly: each input file takes open, fstat, mmap, read
 * and close (a buffer from mmap rather than malloc, which would take brk
 * calls for small files and mmap for large ones), and standard input two
 * reads where it is under the 1 MiB buffer, as in every session bench/run
 * gives it.
 *
 * Usage: baseline OUTPUT WRITES STAGE SAVES UNITS < answers
 *   OUTPUT  a file holding the program's standard output for these answers
 *   WRITES  how many writes to print it in: the program's prompts
 *   STAGE   a file holding what one unit saves: the stage as the program
 *           leaves it after a unit, where the unit starts with a replacing
 *           save; where it only adds, what it adds
 *   SAVES   one unit's saves, in order: 'r' replaces the stage, 'a' adds to
 *           it, 'i' rewrites it in place. STAGE is cut into as many pieces,
 *           one for each save.
 *   UNITS   how many units the session has; 0 for the console alone
 * The saves are spread evenly among the console writes. The saves' bytes
 * differ from the program's in how they are cut, not in their sum.
 * Exits with status 1, the reason on standard error, when a call fails. */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h> /* rename(2) alone: no stream is used */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* The program's stage file (stage_file::name); bench/run checks that the
 * baseline leaves the same files as the program. */
#define STAGE_NAME "stage_1_1"
/* The temporary of a replacing save. bench/run empties the directory before
 * every run, so a fixed name made with O_EXCL is enough. */
#define TEMPORARY_NAME "." STAGE_NAME ".bare"

struct text {
  const char* data;
  size_t size;
};

static void say(const char* what) {
  /* Nothing more can be told if standard error fails too. */
  if (write(STDERR_FILENO, what, strlen(what)) < 0) return;
}

static void fail(const char* what) {
  const char* reason = strerror(errno);
  say("baseline: ");
  say(what);
  say(": ");
  say(reason);
  say("\n");
  exit(1);
}

/* The whole of the file at `path`, in a buffer of its own. */
static struct text contents(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path);
  struct stat status;
  if (fstat(fd, &status) != 0) fail(path);
  size_t size = (size_t)status.st_size;
  /* One byte more than the file holds, so that the one read below both
   * takes the whole file and shows it ended there. */
  char* buffer = mmap(NULL, size + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) fail(path);
  size_t got = 0;
  ssize_t n = 0;
  do {
    n = read(fd, buffer + got, size + 1 - got);
    if (n < 0) fail(path);
    got += (size_t)n;
  } while (n > 0 && got < size);
  if (got != size) {
    errno = EIO;
    fail(path);
  }
  if (close(fd) != 0) fail(path);
  struct text whole = {buffer, size};
  return whole;
}

/* Piece `i` of `n` nearly equal pieces of `text`. */
static struct text piece(struct text text, size_t i, size_t n) {
  size_t begin = text.size * i / n;
  struct text part = {text.data + begin, text.size * (i + 1) / n - begin};
  return part;
}

static void read_to_end(void) {
  static char buffer[1 << 20];
  ssize_t n = 0;
  while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
  }
  if (n < 0) fail("standard input");
}

static void write_all(int fd, struct text text, const char* what) {
  while (text.size > 0) {
    ssize_t n = write(fd, text.data, text.size);
    if (n <= 0) fail(what);
    text.data += n;
    text.size -= (size_t)n;
  }
}

/* Open and close: the stage can be written, or is not there yet. */
static void check_writable(void) {
  int fd = open(STAGE_NAME, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) fail(STAGE_NAME);
    return;
  }
  if (close(fd) != 0) fail(STAGE_NAME);
}

/* The check; the temporary's open, write, fsync, close; the rename; the
 * directory's open, fsync, close. */
static void replace(struct text text) {
  check_writable();
  int fd = open(TEMPORARY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail(TEMPORARY_NAME);
  write_all(fd, text, TEMPORARY_NAME);
  if (fsync(fd) != 0 || close(fd) != 0) fail(TEMPORARY_NAME);
  if (rename(TEMPORARY_NAME, STAGE_NAME) != 0) fail("rename");
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) fail("the directory");
}

/* The check; open to append, write, fsync, close. */
static void add(struct text text) {
  check_writable();
  int fd = open(STAGE_NAME, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail(STAGE_NAME);
  write_all(fd, text, STAGE_NAME);
  if (fsync(fd) != 0 || close(fd) != 0) fail(STAGE_NAME);
}

/* The old stage's bytes, read as a rewrite in place reads them. Static, so
 * that it costs no call: a file up to its size takes one read. */
static char old_stage[1 << 20];

/* Open to read and write; read the old stage; pwrite the new bytes at the
 * start; ftruncate to their length; fsync; close. A read that returns less
 * than it asked for met the end of the file. */
static void rewrite_in_place(struct text text) {
  int fd = open(STAGE_NAME, O_RDWR | O_CLOEXEC);
  if (fd < 0) fail(STAGE_NAME);
  ssize_t n = 0;
  do {
    n = read(fd, old_stage, sizeof old_stage);
    if (n < 0) fail(STAGE_NAME);
  } while ((size_t)n == sizeof old_stage);
  for (size_t done = 0; done < text.size;) {
    ssize_t put = pwrite(fd, text.data + done, text.size - done, (off_t)done);
    if (put <= 0) fail(STAGE_NAME);
    done += (size_t)put;
  }
  if (ftruncate(fd, (off_t)text.size) != 0 || fsync(fd) != 0 || close(fd) != 0) fail(STAGE_NAME);
}

static int usage(void) {
  say("usage: baseline OUTPUT WRITES STAGE SAVES UNITS < answers\n");
  return 2;
}

/* A count given on the command line, or -1 where it is none. */
static long long count(const char* text) {
  char* end = NULL;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return -1;
  return value;
}

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const char* unit = argv[4];
  size_t unit_saves = strlen(unit);
  long long writes = count(argv[2]);
  long long units = count(argv[5]);
  if (writes <= 0 || units < 0 || unit_saves == 0 || strspn(unit, "rai") != unit_saves)
    return usage();

  struct text output = contents(argv[1]);
  struct text stage = contents(argv[3]);
  read_to_end();

  size_t prompts = (size_t)writes;
  size_t saves = unit_saves * (size_t)units;
  size_t saved = 0;
  for (size_t i = 0; i < prompts; ++i) {
    write_all(STDOUT_FILENO, piece(output, i, prompts), "standard output");
    /* Save k comes after write k * prompts / saves. */
    for (; saved < saves && saved * prompts <= i * saves; ++saved) {
      size_t k = saved % unit_saves;
      struct text text = piece(stage, k, unit_saves);
      if (unit[k] == 'r')
        replace(text);
      else if (unit[k] == 'i')
        rewrite_in_place(text);
      else
        add(text);
    }
  }
  return 0;
}

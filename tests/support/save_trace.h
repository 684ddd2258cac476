#pragma once

// The save as strace shows it, for every test that reads a save's trace:
// the calls traced to find it, what each call does and to which file, by
// the part it plays rather than by the name one C library gives it, and
// where the save is in a session's trace. The sessions, places and writers
// the save's tables run are in save_cases.h. POSIX systems only.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/strace_reader.h"

// What a call does, whatever the C library and the machine call it: a look
// is stat, lstat, fstat, newfstatat, statx, an access check, a readlink or
// a read of a file's attributes alike; a write is write, pwrite64 or writev.
enum class act {
  look,               // at a file's kind, size, owner, attributes, record or link
  name,               // opens a file only to name it (O_PATH)
  make,               // makes a file anew: with O_CREAT and O_EXCL, or with no name (O_TMPFILE)
  open,               // opens a file to use it
  read,               // reads its bytes
  write,              // writes bytes
  cut,                // sets its length
  flush,              // to stable storage
  close,              // a descriptor
  list,               // reads a directory's names (getdents)
  lock,               // takes a lock (flock, or fcntl's)
  link,               // gives a file a new name (link, linkat: an unnamed file its first)
  rename,             // puts one name in another's place
  remove,             // a name
  identity,           // gives a file an owner, a mode or attributes other than the record
  mark,               // sets the save's record on the stage
  unmark,             // removes it
  working_directory,  // asks for the working directory's path
  other,
};

// Which file a call acts on, as the save sees it. A link or a rename acts
// on the name it makes; an unnamed file, once named, is what its name is.
enum class file {
  stage,      // the stage's bytes (and its record)
  temporary,  // a new stage beside it, ".stage_1_1.new-XXXXXX"
  copy,       // a copy of the old stage a rewrite in place keeps, ".stage_1_1.old-XXXXXX"
  unnamed,    // a file made with no name, until it gets one
  directory,  // the directory the stage is in
  console,    // standard input, output or error
  other,      // anything else: a link to the stage, another name beside it
              // (earlier development builds' ".stage_1_1.lock", ".stage_1_1.old"
              // and ".stage_1_1.XXXXXX" among them)
};

// A call of a trace, with what it does and on which file.
struct save_call : trace_line {
  act does = act::other;
  file on = file::other;
};

// What `call` does; `other` for a signal or an end.
act act_of(const trace_line& call);

// The options that have strace trace the calls a save may make: those on
// files and descriptors. Memory and signal calls are left out, so that no
// failure or kill aimed at a call of the save lands on an allocation.
std::vector<std::string> save_trace_options();

// The calls of strace's output file, each with what it does and on which
// file. `stage` is the path of the stage's bytes as the program names them,
// from its working directory: its temporaries are beside it, and named
// after it.
std::vector<save_call> read_save_trace(const std::filesystem::path& trace,
                                       const std::string& stage = "stage_1_1");

// Where the save is in a session's trace: calls [begin, end), those off the
// console right before what it tells on standard error, if anything, and
// the output that follows the save, calls[end]. The
// output that ends the session comes after its last save; what a sanitizer
// does at exit comes later still. begin == end when the trace holds no save.
struct save_span {
  std::size_t begin = 0, end = 0;
};
save_span find_save(const std::vector<save_call>& calls);

// Whether `name` is `prefix` followed by the six letters or digits that make
// a temporary's name unique.
bool is_temporary(const std::string& name, const std::string& prefix = ".stage_1_1.");

// What the name `name` beside the stage whose own name is `stage_name` is
// to the save: one of the files the save may leave there, or `other`.
file beside_kind(const std::string& name, const std::string& stage_name = "stage_1_1");

// Where the stage's bytes are.
enum class stage_at {
  name,         // stage_1_1 itself
  link_target,  // stage_1_1 is a link to sub/real_stage
  two_names,    // stage_1_1 has a hard link, second_name
};

inline const std::string second_name = "other_name";

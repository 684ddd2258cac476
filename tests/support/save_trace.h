#pragma once

// The save as strace shows it, for every test that reads a save's trace:
// the calls traced to find it, what each call does and to which file, by
// the part it plays rather than by the name one C library gives it, where
// the save is in a session's trace, and the sessions that end in a save.
// POSIX systems only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/strace_reader.h"

// What a call does, whatever the C library and the machine call it: a look
// is stat, lstat, fstat, newfstatat, statx, an access check or a readlink
// alike; a write is write, pwrite64 or writev.
enum class act {
  look,               // at a file's kind, size, owner, attributes or link
  name,               // opens a file only to name it (O_PATH)
  make,               // opens a file it makes anew (O_CREAT with O_EXCL)
  open,               // opens a file to use it
  read,               // reads its bytes
  write,              // writes bytes
  cut,                // sets its length
  flush,              // to stable storage
  close,              // a descriptor
  list,               // reads a directory's names (getdents)
  lock,               // takes a lock (flock, or fcntl's)
  rename,             // puts one name in another's place
  remove,             // a name
  identity,           // gives a file an owner, a mode or attributes
  working_directory,  // asks for the working directory's path
  other,
};

// Which file a call acts on, as the save sees it.
enum class file {
  stage,      // the stage's bytes
  temporary,  // one of the stage's temporaries, beside it
  lock,       // the lock file beside the stage, ".stage_1_1.lock"
  copy,       // the copy of the old stage a rewrite in place keeps, ".stage_1_1.old"
  directory,  // the directory the stage is in
  console,    // standard input, output or error
  other,      // anything else: a link to the stage, another name beside it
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
// console right before the output that follows the save, calls[end]. The
// output that ends the session comes after its last save; what a sanitizer
// does at exit comes later still. begin == end when the trace holds no save.
struct save_span {
  std::size_t begin = 0, end = 0;
};
save_span find_save(const std::vector<save_call>& calls);

// Whether `name` is `prefix` followed by the six letters or digits that make
// a temporary's name unique.
bool is_temporary(const std::string& name, const std::string& prefix = ".stage_1_1.");

// Where the stage's bytes are.
enum class stage_at {
  name,         // stage_1_1 itself
  link_target,  // stage_1_1 is a link to sub/real_stage
  two_names,    // stage_1_1 has a hard link, second_name
  colleagues,   // stage_1_1 is a colleague's, in the team's shared directory
};

// The team of the shared directory, the colleague whose stage it is, and
// the member who saves it: the save cannot give a file of its own the
// colleague's owner, so it rewrites the stage in place.
constexpr unsigned team_group = 2000, colleague_user = 1234, member_user = 1235;

inline const std::string second_name = "other_name";

// One session whose last answer saves the stage.
struct save_scenario {
  const char* name;
  std::string input;  // the whole session, ending in "x\n"
  std::optional<std::string> old_stage;
  std::string new_stage;
  stage_at at;
  std::string saved_out;   // standard output when the stage was saved
  std::string failed_out;  // and when it was not
};

void PrintTo(const save_scenario& s, std::ostream* out);

// The sessions the save tests run, each named once: replacing, creating,
// adding to and editing a stage, and replacing it through a link or with a
// second name.
const std::vector<save_scenario>& save_scenarios();
// Those of them named, in that order.
std::vector<save_scenario> save_scenarios_named(const std::vector<std::string>& names);

// Where the stage's bytes are, from the working directory.
std::string stage_path(const save_scenario& s);
// The start of the name of a temporary the save of `s` makes.
std::string temporary_prefix(const save_scenario& s);
// The words that run the program as the one who saves in `s`, after any
// tracer: none but for a member's save, which needs root to be set up.
std::vector<std::string> saver_of(const save_scenario& s);
// Puts the scenario's old stage, its links and names in the directory `work`,
// and gives them their owners.
void prepare(const std::filesystem::path& work, const save_scenario& s);
// The bytes of the stage in `work`, or nothing when it is not there.
std::optional<std::string> stage_of(const std::filesystem::path& work, const save_scenario& s);
// The names the working directory must hold besides any temporary, sorted.
std::vector<std::string> files_after(const save_scenario& s, bool stage_exists);

#pragma once

// The saves the kill, failure and power-cut tables run: what is typed, where
// the stage is, who owns it and who saves it; how such a directory is made;
// what is on and beside the stage after a run, read as ls -ln, getfacl and
// getfattr would read it; and what the program told of a save, and what
// the next run told of one cut short, each read into what it claims, so
// that a table can hold every claim against what is on disk. POSIX only;
// the writers other than the test's own user need root and setpriv.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/save_trace.h"

// -- Who saves -------------------------------------------------------------

// The team's group, which has no entry in the group database: the kernel
// needs none.
constexpr gid_t team_group = 2000;

// One who runs the program.
struct person {
  const char* role;  // how the tables name them
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// The kinds of writer the tables save as.
enum class writer {
  tester,      // the test's own user, in a directory of its own
  owner,       // alice, whose stage it is, a member of the team
  member,      // bob, a member of the team, which may write her stage
  acl_only,    // bob in no group of the stage's: an access list entry (u:bob:rw) lets him write it
  no_account,  // a member whose uid has no entry in the user database, as in a container
};

const person& person_of(writer w);
// The user database's name for `uid`, or "user N" where it has none: how
// the program names a saver.
std::string name_of(uid_t uid);
// The words that run a program as `p`, after any tracer: none for the test's
// own user.
std::vector<std::string> run_as(const person& p);
// Why the writers of `w` cannot be had here, or nothing: root, setpriv, an
// account for alice and bob (daemon and nobody), none for the no-account uid.
std::optional<std::string> missing_for(writer w);

// -- Where the stage is ----------------------------------------------------

enum class directory {
  own,     // the test user's own directory (0755)
  team,    // a team directory, root's, group team, 2775
  sticky,  // the same, sticky: 3775
};

struct place {
  const char* name;
  stage_at at;
  directory dir;
  writer saver;
  std::optional<writer> other;  // another writer, whose next run must do as well
};

// -- What is typed ---------------------------------------------------------

struct session {
  const char* name;
  std::string input;  // the whole session, ending in "x\n"
  std::optional<std::string> old_stage;
  std::string new_stage;
  std::string saved_out;   // standard output when the stage was saved
  std::string failed_out;  // and when it was not
};

// Longer than the record holds: a rewrite in place keeps it in a copy.
extern const std::string large_stage;

// -- A case: a session in a place ------------------------------------------

struct save_case {
  std::string name;
  session typed;
  place where;
  // Where the save cannot be made at all, why (its reason on standard
  // error), as its whole session without a fault shows.
  std::optional<std::string> refused;
};

void PrintTo(const save_case& c, std::ostream* out);

const std::vector<session>& sessions();
const session& session_named(const std::string& name);
const place& place_named(const std::string& name);
save_case case_of(const std::string& session_name, const std::string& place_name);

// Every case of the kill and failure tables.
const std::vector<save_case>& save_cases();

// Where the stage's bytes are, from the working directory, and the start of
// the names the save makes beside them.
std::string stage_path(const save_case& c);
std::string stage_base_name(const save_case& c);
// The working directory's names that are not the save's, with or without
// the stage, sorted, as program_run::all_files() gives them.
std::vector<std::string> files_after(const save_case& c, bool stage_exists);

// Makes the directory `work` as `c` has it: its rights, the old stage, its
// links and names, its owner, group, mode and access list.
void prepare(const std::filesystem::path& work, const save_case& c);

// -- What is on disk -------------------------------------------------------

// What ls -ln and getfacl show of a file: its owner, group, mode, link
// count and access list (the bytes of system.posix_acl_access, empty where
// it has none).
struct identity {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  nlink_t names = 0;
  std::string access_list;
  bool operator==(const identity& o) const {
    return owner == o.owner && group == o.group && mode == o.mode && names == o.names &&
           access_list == o.access_list;
  }
  bool operator!=(const identity& o) const { return !(*this == o); }
};
void PrintTo(const identity& i, std::ostream* out);
std::optional<identity> identity_of(const std::filesystem::path& path);
// Whether the file has the save's record, as getfattr would list it.
bool has_record(const std::filesystem::path& path);

// What a run left in the directory of `c`.
struct left_state {
  std::optional<std::string> stage;  // its bytes
  std::optional<identity> who;       // its owner, group, mode, links, access list
  bool record = false;               // the save's record on it
  std::vector<std::string> beside;   // names that are not the case's own, as paths
  bool links_intact = true;          // a link still the link, a second name the same file
};
left_state state_of(const std::filesystem::path& work, const save_case& c);

// The identity the stage must have after a save of `c`: the old stage's,
// or where there was none, a new file's of its saver's.
identity expected_identity(const save_case& c, const std::optional<identity>& before);

// -- What the program told -------------------------------------------------

// What a run's standard error said of its save.
enum class told_as {
  saved,          // nothing said
  saved_leaving,  // "was saved; " and what stays
  not_durable,
  unchanged,
  damaged,  // "may hold part of it"
  other,    // anything else: a line no save says
};
const char* name_of(told_as t);

struct save_told {
  told_as how = told_as::other;
  std::string reason;               // after the outcome's words
  std::vector<std::string> stays;   // names it says stay beside the stage
  bool record_stays = false;        // it says the record stays on the stage
  std::vector<std::string> others;  // its other lines
};
save_told told_of(const std::string& err);

// One line the next run tells.
enum class next_said {
  put_back,        // a rewrite torn, the old stage put back
  cut_back,        // an addition cut back off
  kept,            // the save had written the stage, which keeps it
  not_begun,       // the old stage: not changed yet, or put back since
  changed_since,   // the stage changed since: left as it is
  copy_unusable,   // the copy its record names cannot be used
  put_back_fails,  // putting back failed; the record stays
  unreadable,      // a record this program cannot read, removed
  leftover,        // a file it may not remove, named
  not_removed,     // the copy or record of a finished save could not go
  other,
};
const char* name_of(next_said s);

struct next_line {
  next_said what = next_said::other;
  std::string saver;  // who saved, as named: "alice", "user 4321"
  char dialogue = 0;  // which, by its menu letter: 'r', 'o' or 'e'
  std::string name;   // the leftover or copy it names
  std::string line;
};
std::vector<next_line> next_run_lines(const std::string& err);
// Whether the line tells of a save cut short, found on the stage's record.
bool tells_a_record(const next_line& l);

// -- What a kill, a failure or a power cut left, and the next run --------

enum class found { old_stage, new_stage, torn };
const char* name_of(found f);
// What the stage's bytes are to `c`: the old stage (none, where there was
// none), the new one, or anything else.
found found_in(const save_case& c, const std::optional<std::string>& stage);

// Checks what a run cut short (killed, or its power cut) left, before any
// next run: the stage old or new, or torn only where its record is on it
// for the next run to mend; and beside it only the save's own files, each
// with the rights it may have whenever it has its name: a new stage
// complete, with the stage's owner, group, mode and access list; a copy
// complete, its maker's, with the stage's group and no more than its read
// rights. `before`: the old stage's identity.
found expect_left_by_a_cut(const std::filesystem::path& work, const save_case& c,
                           const left_state& s, const std::optional<identity>& before);

// What one next run did.
struct next_report {
  found after = found::torn;
  bool record_before = false;
  std::vector<next_line> lines;
};

// Runs the program once more in `program`'s directory as `who`, only to
// exit, and holds what it tells against what it leaves: each line about a
// save cut short comes from a record that was on the stage, names its
// saver, and says what the stage then is (put back or cut back: the old
// stage; kept: the new one); a run of the saver's own always finishes a
// record; the stage is the old one or the new one, with the identity it had
// (`before`), with no record, and beside it only files this run names as
// left for their maker, or, where `last`, nothing.
next_report run_next(program_run& program, const save_case& c, writer who,
                     const std::optional<identity>& before, bool last);

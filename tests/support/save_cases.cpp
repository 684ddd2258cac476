/*
 * Builds the table of save cases, pairing scripted sessions with places and the users who save
 * there, and checks what a save leaves on disk and says on standard error. prepare() sets up the
 * directory and the old stage; after a run, state_of() reads the disk while told_of() and
 * next_run_lines() sort the messages. expect_left_by_a_cut() judges the disk after an interrupted
 * save, and run_next() starts the program again and holds its words against the disk. Both compare
 * with the stage's identity from before the save, so a test has to take that first.
 */
#include "tests/support/save_cases.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <regex>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace fs = std::filesystem;

namespace {

// Accounts every Debian system has (base-passwd), so that the program
// names them as the user database does: alice is daemon, bob is nobody.
constexpr uid_t alice_uid = 1;
constexpr uid_t bob_uid = 65534;
// A uid the user database does not know.
constexpr uid_t unknown_uid = 4321;

// The test's user is whoever runs the tests, root or not: its saves are
// made as the tests run, with no switch of user.
const std::vector<person>& people() {
  // The rows must stand in the order of the writer enumerators, because person_of() uses the
  // enumerator's value as an index with no range check.
  static const std::vector<person> all = {
      {"the test's user", ::geteuid(), ::getegid(), {}},
      {"the owner", alice_uid, team_group, {team_group}},
      {"a member", bob_uid, team_group, {team_group}},
      {"an ACL-only writer", bob_uid, bob_uid, {bob_uid}},
      {"a uid with no account", unknown_uid, team_group, {team_group}},
  };
  return all;
}

// The save's record, under its name or the longer one it had.
bool is_record_attribute(const std::string& name) {
  return name == "user.stage_creator" || name == "user.stage_creator.save";
}
constexpr const char* access_list_attribute = "system.posix_acl_access";

bool command_works(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// The access list "u:bob:rw" on a 0644 file, as setfacl makes it, once.
const std::optional<std::string>& bobs_access_list() {
  // The bytes are read back from a scratch file, so nothing here has to know the attribute's
  // layout. A failing setfacl or a file system without access lists gives nothing, which
  // missing_for() turns into a reason not to run the case.
  static const std::optional<std::string> bytes = []() -> std::optional<std::string> {
    char name[] = "/tmp/stage_creator_acl_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::nullopt;
    close(fd);
    // mkstemp makes the file 0600. The list also carries the entries for owner, group and others,
    // so the mode has to be 0644 before the list is made.
    chmod(name, 0644);
    std::optional<std::string> got;
    if (command_works("setfacl -m u:" + std::to_string(bob_uid) + ":rw " + name)) {
      char value[1024];
      const ssize_t n = getxattr(name, access_list_attribute, value, sizeof value);
      if (n > 0) got = std::string(value, static_cast<std::size_t>(n));
    }
    unlink(name);
    return got;
  }();
  return bytes;
}

// Reads the attribute of the path itself, without following a link. No list, a failed call and a
// list longer than the buffer all give an empty string.
std::string access_list_of(const fs::path& path) {
  char value[4096];
  const ssize_t n = lgetxattr(path.c_str(), access_list_attribute, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size is compared first because the subtraction would wrap around for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Empty lines in between are kept, but a final "\n" starts no further line: "a\n\nb\n" gives "a",
// "" and "b". A last line without "\n" is still taken.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

// Built while the program's static objects are set up, and copied by the first call of sessions(),
// so that call must not come from another static object's initializer.
const std::string large_stage = expected::long_stage + std::string(4000, '#') + "\n";

const person& person_of(writer w) { return people()[static_cast<std::size_t>(w)]; }

// Gives the name the program is expected to print for a uid. Without an account, uid 4321 becomes
// "user 4321".
std::string name_of(uid_t uid) {
  const struct passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "user " + std::to_string(uid);
}

// The command that goes before the program to switch user; empty means no switch. The tester is
// recognised by address, not by uid, so `p` must be the reference person_of() returns: a copy of
// the tester's entry would be given a setpriv command.
std::vector<std::string> run_as(const person& p) {
  if (&p == &person_of(writer::tester)) return {};
  std::string groups;
  for (gid_t g : p.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  return {"setpriv", "--reuid=" + std::to_string(p.uid), "--regid=" + std::to_string(p.gid),
          "--groups=" + groups, "--inh-caps=-all"};
}

// Gives the reason why this writer cannot be played on this machine, or nothing when it can. The
// cheap checks come first; the access list, which needs a scratch file and setfacl, is asked for
// last and only for the writer that uses it.
std::optional<std::string> missing_for(writer w) {
  if (w == writer::tester) return std::nullopt;
  if (geteuid() != 0) return std::string("needs root, to hand the stage to other users");
  static const bool setpriv = command_works("setpriv --version");
  if (!setpriv) return std::string("needs setpriv, to run the program as other users");
  if (getpwuid(alice_uid) == nullptr || getpwuid(bob_uid) == nullptr)
    return std::string("needs accounts for uids 1 and 65534 (daemon and nobody)");
  // With an account for this uid, name_of() would give a real name and the case of a nameless
  // saver would go untested.
  if (w == writer::no_account && getpwuid(unknown_uid) != nullptr)
    return "needs uid " + std::to_string(unknown_uid) + " to have no account";
  if (w == writer::acl_only && !bobs_access_list())
    return std::string("needs setfacl and a file system that keeps access lists");
  return std::nullopt;
}

// GoogleTest finds this through the argument's type and prints the case's name in place of its raw
// bytes.
void PrintTo(const save_case& c, std::ostream* out) { *out << c.name; }

const std::vector<session>& sessions() {
  using namespace expected;
  static const std::string required_out = start + required_dialogue + start;
  // Cuts the closing text off by its length alone, so required_dialogue has to end with
  // level_complete.
  static const std::string required_failed_out =
      start + required_dialogue.substr(0, required_dialogue.size() - level_complete.size()) + start;
  static const std::string bonus_out = start + bonus_prompt + bonus_kind_prompt +
                                       bonus_start_prompt + bonus_start_done + bonus_appear_prompt +
                                       bonus_appear_done + start;
  static const std::string zone_out = start + bonus_prompt + zone_prompt + zone_kind_prompt +
                                      zone_kind_done + zone_start_prompt + zone_start_done +
                                      unfinished + start;
  static const std::string edit_out = start + edit_prompt + speed_prompt + edit_done + start;
  // Each row holds a name, the input, the stage before (nothing for no file), the stage after, and
  // the output of a save that works and of one that fails. An input must begin with the letter of
  // its menu choice: run_next() compares that first character with the letter in the program's
  // message.
  static const std::vector<session> all = {
      {"Replacing", required_session, long_stage, six_lines, required_out, required_failed_out},
      {"ReplacingALargeStage", required_session, large_stage, six_lines, required_out,
       required_failed_out},
      {"Creating", required_session, std::nullopt, six_lines, required_out, required_failed_out},
      {"AddingBonuses", bonus_session, six_lines, six_lines + bonuses, bonus_out, bonus_out},
      {"AddingAZone", "o\nn\ny\n2\n700\nx\n", six_lines, six_lines + "zones: nebula@ 700", zone_out,
       zone_out},
      {"AddingToNoFile", bonus_session, std::nullopt, bonuses, bonus_out, bonus_out},
      {"EditingTheSpeed", "e\n1\n95\nx\n", six_lines,
       six_lines + "# orvane\n# stage 1-1\n\nspeed: 95", edit_out, edit_out},
  };
  return all;
}

// An unknown name fails the test but still returns the first row, so that the caller holds a valid
// reference. place_named() does the same.
const session& session_named(const std::string& name) {
  for (const session& s : sessions())
    if (name == s.name) return s;
  ADD_FAILURE() << "no session " << name;
  return sessions().front();
}

namespace {

// The columns are the name, how the stage is reached, the kind of directory, who saves, and a
// second user where the directory is shared. Shared places must have names that begin with "Team"
// or "Sticky", since save_cases() picks them by that prefix.
const place places[] = {
    {"Own", stage_at::name, directory::own, writer::tester, std::nullopt},
    {"OwnThroughALink", stage_at::link_target, directory::own, writer::tester, std::nullopt},
    // A second name: no new file can stand in for the stage, which is
    // rewritten in place.
    {"OwnHardLinked", stage_at::two_names, directory::own, writer::tester, std::nullopt},
    {"TeamOwner", stage_at::name, directory::team, writer::owner, writer::member},
    {"TeamMember", stage_at::name, directory::team, writer::member, writer::owner},
    {"TeamAclOnly", stage_at::name, directory::team, writer::acl_only, writer::owner},
    {"TeamNoAccount", stage_at::name, directory::team, writer::no_account, writer::owner},
    {"StickyOwner", stage_at::name, directory::sticky, writer::owner, writer::member},
    {"StickyMember", stage_at::name, directory::sticky, writer::member, writer::owner},
    {"StickyAclOnly", stage_at::name, directory::sticky, writer::acl_only, writer::owner},
    {"StickyNoAccount", stage_at::name, directory::sticky, writer::no_account, writer::owner},
};

// An ACL-only writer may make no file in the team's directory: a stage too
// large for its record has no copy, and is not rewritten.
const char* const too_large_without_copy =
    "the old stage is too large for its record, and its directory takes no new file for a copy";

}  // namespace

const place& place_named(const std::string& name) {
  for (const place& p : places)
    if (name == p.name) return p;
  ADD_FAILURE() << "no place " << name;
  return places[0];
}

// Joins a session and a place by name, as in "Replacing_TeamOwner". Just one pairing is expected
// to be refused: the large stage saved by the ACL-only writer, in the team directory and in the
// sticky one alike.
save_case case_of(const std::string& session_name, const std::string& place_name) {
  save_case c{session_name + "_" + place_name, session_named(session_name), place_named(place_name),
              std::nullopt};
  if (c.where.saver == writer::acl_only && session_name == "ReplacingALargeStage")
    c.refused = too_large_without_copy;
  return c;
}

// Gives 42 cases: 10 in the tester's own directory (6 + 1 + 3), and 16 rows for the team's writers
// (5 + 4 + 3 + 4), each used once in the team directory and once in the sticky one. The list is
// built on the first call and then shared.
const std::vector<save_case>& save_cases() {
  static const std::vector<save_case> all = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"Own",
         {"Replacing", "Creating", "AddingBonuses", "AddingAZone", "AddingToNoFile",
          "EditingTheSpeed"}},
        {"OwnThroughALink", {"Replacing"}},
        {"OwnHardLinked", {"Replacing", "ReplacingALargeStage", "AddingBonuses"}},
    };
    // The ACL-only writer has no "Creating" row, as that user may make no file in these
    // directories.
    const std::vector<std::pair<writer, std::vector<const char*>>> team = {
        {writer::owner,
         {"Replacing", "ReplacingALargeStage", "Creating", "AddingBonuses", "EditingTheSpeed"}},
        {writer::member, {"Replacing", "ReplacingALargeStage", "AddingBonuses", "EditingTheSpeed"}},
        {writer::acl_only, {"Replacing", "ReplacingALargeStage", "AddingBonuses"}},
        {writer::no_account, {"Replacing", "ReplacingALargeStage", "Creating", "AddingBonuses"}},
    };
    std::vector<save_case> cases;
    for (const auto& row : table)
      for (const char* s : row.second) cases.push_back(case_of(s, row.first));
    // For each directory kind and writer, exactly one place has both the prefix and the saver. A
    // new place with the same pair would double the cases of that writer there.
    for (const char* dir : {"Team", "Sticky"})
      for (const auto& row : team)
        for (const char* s : row.second)
          for (const place& p : places)
            if (p.saver == row.first && starts_with(p.name, dir))
              cases.push_back(case_of(s, p.name));
    return cases;
  }();
  return all;
}

// Names the file that holds the stage's bytes, relative to the working directory, not the link to
// it. The checks here use calls that do not follow links, so given "stage_1_1" they would describe
// the link.
std::string stage_path(const save_case& c) {
  return c.where.at == stage_at::link_target ? "sub/real_stage" : "stage_1_1";
}

std::string stage_base_name(const save_case& c) {
  return c.where.at == stage_at::link_target ? "real_stage" : "stage_1_1";
}

// Lists the names that belong to the case itself, sorted; state_of() takes whatever else it finds
// as left beside the stage. For a linked stage that exists this is "stage_1_1", "sub" and
// "sub/real_stage".
std::vector<std::string> files_after(const save_case& c, bool stage_exists) {
  std::vector<std::string> names;
  if (c.where.at == stage_at::link_target) names = {"stage_1_1", "sub"};
  if (c.where.at == stage_at::two_names) names.push_back(second_name);
  if (stage_exists) names.push_back(stage_path(c));
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the scene before the program runs: directory rights first, then the link, then the old
// stage with its owner and rights. Handing files to other users needs root, so missing_for()
// should be asked beforehand.
void prepare(const fs::path& work, const save_case& c) {
  if (c.where.dir != directory::own) {
    // The setgid bit (02000) gives new files the team's group, which expected_identity() relies
    // on. The sticky bit (01000) lets only a file's owner, the directory's owner or root rename or
    // remove it.
    const mode_t mode = c.where.dir == directory::sticky ? 03775 : 02775;
    if (::chown(work.c_str(), 0, team_group) != 0 || ::chmod(work.c_str(), mode) != 0)
      ADD_FAILURE() << "cannot give " << work << " to the team";
  }
  if (c.where.at == stage_at::link_target) {
    fs::create_directory(work / "sub");
    // The target is relative to the link's directory, and state_of() later compares this exact
    // text.
    fs::create_symlink("sub/real_stage", work / "stage_1_1");
  }
  // A case that creates its stage ends here. With a linked place the link would then dangle until
  // the save makes its target.
  if (!c.typed.old_stage) return;
  const fs::path stage = work / stage_path(c);
  write_file(stage, *c.typed.old_stage);
  if (c.where.at == stage_at::two_names) fs::create_hard_link(stage, work / second_name);
  if (c.where.dir == directory::own) {
    // Sets the mode outright, so that the umask the tests run under does not change it.
    if (::chmod(stage.c_str(), 0644) != 0) ADD_FAILURE() << "chmod " << stage;
    return;
  }
  const bool acl = c.where.saver == writer::acl_only;
  // Team members write through the group bits of 0664. For the ACL-only writer the mode is 0644,
  // so that the access list alone grants the right to write.
  bool given = ::chown(stage.c_str(), alice_uid, team_group) == 0 &&
               ::chmod(stage.c_str(), acl ? 0644 : 0664) == 0;
  // The list goes on after chmod: on a file with an access list, chmod changes the list's mask,
  // and 0644 would take bob's write right away again.
  if (acl) {
    const std::optional<std::string>& list = bobs_access_list();
    given = given && list &&
            setxattr(stage.c_str(), access_list_attribute, list->data(), list->size(), 0) == 0;
  }
  if (!given) ADD_FAILURE() << "cannot give " << stage << " to alice";
}

// Shows the mode in octal in failure messages, then sets the stream back to decimal, since the
// base would otherwise stay for later numbers.
void PrintTo(const identity& i, std::ostream* out) {
  *out << "owner " << i.owner << ", group " << i.group << ", mode " << std::oct << i.mode
       << std::dec << ", " << i.names << " name(s), "
       << (i.access_list.empty()
               ? "no access list"
               : "an access list of " + std::to_string(i.access_list.size()) + " bytes");
}

// Describes the path itself, not a link's target, and gives nothing when lstat fails. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits.
std::optional<identity> identity_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity{st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, access_list_of(path)};
}

// The names come as one block, each ended by a NUL, so the step is the name's length plus one: 19
// bytes for "user.stage_creator". A failed call gives -1, so the loop never starts and the answer
// is false.
bool has_record(const fs::path& path) {
  char names[4096];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n;) {
    const std::string one(names + at);
    if (is_record_attribute(one)) return true;
    at += static_cast<ssize_t>(one.size()) + 1;
  }
  return false;
}

// Takes a picture of the disk without judging it. The stage is looked up first, because the list
// of expected names depends on whether it exists.
left_state state_of(const fs::path& work, const save_case& c) {
  left_state s;
  const fs::path stage = work / stage_path(c);
  if (fs::exists(fs::symlink_status(stage))) {
    s.stage = read_file(stage);
    s.who = identity_of(stage);
    s.record = has_record(stage);
  }
  std::vector<std::string> own = files_after(c, s.stage.has_value());
  std::error_code ec;
  // Errors go into `ec` and turn the iterator into the end, so a directory that cannot be read
  // ends the walk and does not throw.
  for (auto e = fs::recursive_directory_iterator(work, ec); e != fs::recursive_directory_iterator();
       e.increment(ec)) {
    const std::string name = e->path().lexically_relative(work).generic_string();
    // What mkfs.ext4 makes at the top of a file system.
    if (name == "lost+found") {
      e.disable_recursion_pending();
      continue;
    }
    if (std::find(own.begin(), own.end(), name) == own.end()) s.beside.push_back(name);
  }
  std::sort(s.beside.begin(), s.beside.end());
  if (c.where.at == stage_at::link_target)
    s.links_intact = fs::is_symlink(work / "stage_1_1") &&
                     fs::read_symlink(work / "stage_1_1") == "sub/real_stage";
  if (c.where.at == stage_at::two_names) {
    struct stat a, b;
    // Two names still lead to one file only while inode and device agree. A save that renamed a
    // new file over the stage would leave the second name on the old one.
    s.links_intact = ::lstat(stage.c_str(), &a) == 0 &&
                     ::lstat((work / second_name).c_str(), &b) == 0 && a.st_ino == b.st_ino &&
                     a.st_dev == b.st_dev;
  }
  return s;
}

// A save must leave an existing stage's owner, group, mode, link count and access list as they
// were. A new stage belongs to the saver, has one name and no access list; under umask 022 its
// mode is 0666 less 022, that is 0644.
identity expected_identity(const save_case& c, const std::optional<identity>& before) {
  if (before) return *before;
  const person& p = person_of(c.where.saver);
  // The umask can only be read by setting it, so it is put back at once. For that moment it is 0
  // for the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return identity{p.uid, c.where.dir == directory::own ? p.gid : team_group,
                  static_cast<mode_t>(0666 & ~mask), 1, ""};
}

const char* name_of(told_as t) {
  switch (t) {
    case told_as::saved: return "saved";
    case told_as::saved_leaving: return "saved, naming what stays";
    case told_as::not_durable: return "not durable";
    case told_as::unchanged: return "unchanged";
    case told_as::damaged: return "may hold part of it";
    case told_as::other: return "something else";
  }
  return "?";
}

// Sorts the messages of a saving run. The first line that starts with known words decides the
// outcome, and the rest of that line becomes the reason; a second such line, or an unknown one,
// goes to `others`.
save_told told_of(const std::string& err) {
  struct outcome_words {
    const char* words;
    told_as how;
  };
  static const outcome_words outcomes[] = {
      {"stage_1_1 was saved; ", told_as::saved_leaving},
      {"stage_1_1 was saved, but may not survive a power cut: ", told_as::not_durable},
      {"stage_1_1 was not saved and is unchanged: ", told_as::unchanged},
      {"stage_1_1 was not saved, and may hold part of it: ", told_as::damaged},
  };
  save_told t;
  bool outcome_told = false;
  for (const std::string& line : lines_of(err)) {
    const outcome_words* o =
        std::find_if(std::begin(outcomes), std::end(outcomes),
                     [&](const outcome_words& w) { return starts_with(line, w.words); });
    if (o == std::end(outcomes) || outcome_told) {
      t.others.push_back(line);
      continue;
    }
    outcome_told = true;
    t.how = o->how;
    t.reason = line.substr(std::string(o->words).size());
  }
  // Silence means saved. The next check must come second, because a line that was not understood
  // overrides whatever outcome was told.
  if (!outcome_told) t.how = told_as::saved;
  if (!t.others.empty()) t.how = told_as::other;
  // Both patterns pick the file's name out of the reason: "the copy sub/x stays with it" puts
  // "sub/x" into `stays`. A name with a blank in it would not match.
  static const std::regex copy_stays("the copy (\\S+) (could not be removed|stays with it)");
  static const std::regex kept_in("the new one is kept in (\\S+)");
  for (const std::regex* r : {&copy_stays, &kept_in})
    for (std::sregex_iterator m(t.reason.begin(), t.reason.end(), *r), end; m != end; ++m)
      t.stays.push_back((*m)[1]);
  // Either phrase tells that the save's record is still on the stage after the run.
  t.record_stays = t.reason.find("its record could not be removed") != std::string::npos ||
                   t.reason.find("the next run puts it back") != std::string::npos;
  return t;
}

const char* name_of(next_said s) {
  switch (s) {
    case next_said::put_back: return "put back";
    case next_said::cut_back: return "cut back";
    case next_said::kept: return "kept";
    case next_said::not_begun: return "not begun";
    case next_said::changed_since: return "changed since";
    case next_said::copy_unusable: return "copy unusable";
    case next_said::put_back_fails: return "put-back failed";
    case next_said::unreadable: return "unreadable record";
    case next_said::leftover: return "leftover named";
    case next_said::not_removed: return "not removed";
    case next_said::other: return "other";
  }
  return "?";
}

// Turns each line of a later run's standard error into one entry, in order. The wording is matched
// in full wherever it is fixed, so a change to the program's messages has to be made here too.
std::vector<next_line> next_run_lines(const std::string& err) {
  struct ending {
    const char* words;
    next_said what;
  };
  static const ending cut_short[] = {
      {" was cut short; the stage was put back as it was before that save, whose changes are "
       "lost and must be made again",
       next_said::put_back},
      {" was cut short; what it had added was taken off again, and must be added again",
       next_said::cut_back},
      {" was cut short after it had written the stage, which keeps its changes", next_said::kept},
      {" was cut short; the stage is as it was before that save, which had not changed it yet or "
       "has been put back since: its changes must be made again",
       next_said::not_begun},
  };
  // Group 1 is the saver, 4 the dialogue's letter and 5 the rest that tells the outcome. Groups 2
  // and 3, the time and the dialogue's description, are checked for form but not kept.
  static const std::regex by(
      "^stage_1_1: a save by (.+) (on [0-9]{4}-[0-9]{2}-[0-9]{2} at "
      "[0-9]{2}:[0-9]{2} UTC|at an unknown time) of (the new stage|the optional values added|"
      "the speed edit) \\('([roe])'\\)( was cut short.*)$");
  static const std::regex left(
      "^stage_1_1: left (\\S+) \\((.+)'s\\), named as a save's leftover, which this user "
      "may not remove here; it never stops a save: its owner or the directory's owner may "
      "remove it by hand$");
  static const std::regex copy("^stage_1_1: the copy (\\S+) could not be removed: .*$");
  std::vector<next_line> lines;
  for (const std::string& line : lines_of(err)) {
    next_line l;
    l.line = line;
    std::smatch m;
    if (std::regex_match(line, m, by)) {
      l.saver = m[1];
      l.dialogue = m[4].str()[0];
      const std::string rest = m[5];
      // What the stage is to be compared with, once the record is gone.
      const std::string compare = std::string("compare it with what the '") + l.dialogue +
                                  "' dialogue would have " +
                                  (l.dialogue == 'r' ? "written" : "added");
      // Endings without a variable part are compared whole. The later ones contain a file name or
      // an error text, so only their start, or their start and end, can be compared. An ending
      // that fits none leaves `what` at its initial value, with saver and dialogue filled in.
      for (const ending& e : cut_short)
        if (rest == e.words) l.what = e.what;
      if (rest ==
          " was cut short, and the stage has been changed since; it was left as it is: " + compare)
        l.what = next_said::changed_since;
      if (starts_with(rest, " was cut short, and the copy of the old stage it kept, ") &&
          ends_with(rest, "cannot be used; the stage may be torn: " + compare))
        l.what = next_said::copy_unusable;
      if (starts_with(rest,
                      " was cut short, and putting the old stage back failed; the next run tries "
                      "again: "))
        l.what = next_said::put_back_fails;
    } else if (std::regex_match(line, m, left)) {
      l.what = next_said::leftover;
      l.name = m[1];
      l.saver = m[2];
    } else if (std::regex_match(line, m, copy)) {
      l.what = next_said::not_removed;
      l.name = m[1];
    } else if (starts_with(line, "stage_1_1: a record of a save that this program cannot read")) {
      l.what = next_said::unreadable;
    }
    lines.push_back(l);
  }
  return lines;
}

// Separates lines about a save's record from lines about files left beside the stage. run_next()
// allows at most one of the first sort in a run.
bool tells_a_record(const next_line& l) {
  switch (l.what) {
    case next_said::put_back:
    case next_said::cut_back:
    case next_said::kept:
    case next_said::not_begun:
    case next_said::changed_since:
    case next_said::copy_unusable:
    case next_said::put_back_fails:
    case next_said::unreadable: return true;
    case next_said::leftover:
    case next_said::not_removed:
    case next_said::other: return false;
  }
  return false;
}

const char* name_of(found f) {
  switch (f) {
    case found::old_stage: return "old";
    case found::new_stage: return "new";
    case found::torn: return "torn";
  }
  return "?";
}

// Compares the whole contents, with no file equal to an empty optional. So in "Creating" a missing
// stage counts as the old one, while in "Replacing" a missing stage counts as torn.
found found_in(const save_case& c, const std::optional<std::string>& stage) {
  if (stage == c.typed.old_stage) return found::old_stage;
  if (stage == c.typed.new_stage) return found::new_stage;
  return found::torn;
}

// Checks the state right after an interrupted save. The stage must be wholly old or wholly new, or
// else carry a record from which the next run can mend it; files beside it must be a complete new
// stage or a complete copy of the old one. Returns which stage was found.
found expect_left_by_a_cut(const fs::path& work, const save_case& c, const left_state& s,
                           const std::optional<identity>& before) {
  const found f = found_in(c, s.stage);
  if (f == found::torn) {
    EXPECT_TRUE(s.record) << "torn with no record to mend it: " << testing::PrintToString(s.stage);
  }
  EXPECT_TRUE(s.links_intact) << "a link or second name of the stage was lost";
  const person& saver = person_of(c.where.saver);
  const identity stage = expected_identity(c, before);
  for (const std::string& name : s.beside) {
    SCOPED_TRACE("beside the stage: " + name);
    const fs::path path = work / name;
    const std::optional<identity> got = identity_of(path);
    if (!got) continue;
    // For a linked stage the save's own files lie in "sub/". That part is taken off because
    // beside_kind() is given bare names: "sub/x" becomes "x".
    const std::string dir = c.where.at == stage_at::link_target ? "sub/" : "";
    const std::string base = name.compare(0, dir.size(), dir) == 0 ? name.substr(dir.size()) : name;
    switch (beside_kind(base, stage_base_name(c))) {
      case file::temporary: {
        EXPECT_EQ(read_file(path), c.typed.new_stage) << "an incomplete new stage";
        identity want = stage;
        // The new stage waiting under another name is a file of its own, so it has one name even
        // where the stage has two.
        want.names = 1;
        EXPECT_EQ(*got, want) << "a new stage with other rights than the stage's";
        break;
      }
      case file::copy:
        // With no old stage there is nothing to copy, so a copy found then fails as well.
        EXPECT_TRUE(c.typed.old_stage && read_file(path) == *c.typed.old_stage)
            << "an incomplete copy";
        EXPECT_EQ(got->owner, saver.uid);
        EXPECT_EQ(got->group, stage.group);
        // The copy keeps the stage's read bits and adds read and write for its owner: 0664 gives
        // 0444 | 0600 = 0644, and 0640 stays 0640.
        EXPECT_EQ(got->mode, (stage.mode & 0444) | 0600) << "more than the stage's read rights";
        EXPECT_EQ(got->names, 1u);
        break;
      case file::stage:
      case file::unnamed:
      case file::directory:
      case file::console:
      case file::other: ADD_FAILURE() << "no save leaves this"; break;
    }
  }
  return f;
}

// Starts the program once more as `who`, not necessarily the saver, and checks that each message
// is true of the disk and that nothing changed without a word. `before` is the stage's identity
// from before the interrupted save; `last` says that after this run nothing may be left beside the
// stage.
next_report run_next(program_run& program, const save_case& c, writer who,
                     const std::optional<identity>& before, bool last) {
  SCOPED_TRACE(std::string("the next run, by ") + person_of(who).role);
  next_report r;
  const fs::path stage = program.work() / stage_path(c);
  // Has to be asked before the run, which may take the record off.
  r.record_before = has_record(stage);
  // Clears the options of an earlier run, so that its wrapper or redirected streams do not act on
  // this one.
  program.launch = launch_options{};
  program.launch.wrapper = run_as(person_of(who));
  // The input only leaves the menu, so whatever changes on disk is done without any dialogue.
  program.run("x\n");
  EXPECT_EQ(program.status, 0) << program.err;
  EXPECT_EQ(program.out, expected::start);
  r.lines = next_run_lines(program.err);
  const left_state s = state_of(program.work(), c);
  r.after = found_in(c, s.stage);
  int record_lines = 0;
  std::vector<std::string> named;
  for (const next_line& l : r.lines) {
    SCOPED_TRACE(l.line);
    switch (l.what) {
      case next_said::put_back:
      case next_said::cut_back:
      case next_said::not_begun:
        EXPECT_EQ(r.after, found::old_stage) << "told the old stage, which is not there";
        break;
      case next_said::kept:
        EXPECT_EQ(r.after, found::new_stage) << "told the new stage, which is not there";
        break;
      case next_said::leftover:
      case next_said::not_removed: {
        named.push_back(l.name);
        const std::optional<identity> left = identity_of(program.work() / l.name);
        EXPECT_TRUE(left.has_value()) << "named as left, but gone";
        // Only a leftover line names a maker, who must be the file's real owner. For both kinds of
        // line the file has to be there still.
        if (left && l.what == next_said::leftover) {
          EXPECT_EQ(l.saver, name_of(left->owner)) << "not its maker";
        }
        break;
      }
      case next_said::changed_since:
      case next_said::copy_unusable:
      case next_said::put_back_fails:
      case next_said::unreadable:
      case next_said::other: ADD_FAILURE() << "no save of this table leaves that"; break;
    }
    if (!tells_a_record(l)) continue;
    ++record_lines;
    EXPECT_TRUE(r.record_before) << "told of a record that was not on the stage";
    EXPECT_EQ(l.saver, name_of(person_of(c.where.saver).uid)) << "named someone else";
    EXPECT_EQ(l.dialogue, c.typed.input[0]) << "named another dialogue";
  }
  EXPECT_LE(record_lines, 1);
  // The saver may write the stage, so that user's run has no excuse for passing over a record in
  // silence. Another user's run may say nothing.
  if (r.record_before && who == c.where.saver) {
    EXPECT_EQ(record_lines, 1) << "the saver's own run left its record untold";
  }
  if (record_lines == 0 && r.record_before) {
    // A run that may not write the stage leaves its record to one that may.
    EXPECT_TRUE(s.record) << "a record went with no word";
  } else {
    // Reached when a record was told or there was none to begin with. Either way no record may
    // remain, and the stage must be wholly old or wholly new.
    EXPECT_FALSE(s.record) << "a record stayed on the stage";
    EXPECT_NE(r.after, found::torn) << testing::PrintToString(s.stage);
  }
  if (s.who) {
    EXPECT_EQ(*s.who, expected_identity(c, before)) << "the stage's owner, group, mode, links or "
                                                       "access list changed";
  }
  EXPECT_TRUE(s.links_intact) << "a link or second name of the stage was lost";
  for (const std::string& name : s.beside) {
    const bool told = std::find(named.begin(), named.end(), name) != named.end();
    // A file may stay beside the stage only if this run named it and a further run is to follow.
    // After the last run even a named one is a failure.
    EXPECT_TRUE(told && !last) << name << " was left beside the stage"
                               << (told ? "" : " with no word");
  }
  return r;
}

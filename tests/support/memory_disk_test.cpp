/*
 * Checks the in-memory disk in two ways. Fixture tests compare the set of contents a power cut may
 * leave with a set worked out by hand. A table of rows then runs the same operations on the memory
 * disk and on the real one, and the only check is that both tell the same lines of text. A row
 * first sets up files through a world, then works through the disk interface and pushes a line for
 * what it saw. The real run needs a working directory, a umask and sometimes a user of its own, so
 * it happens in a separate process: a forked child that answers over a pipe on POSIX, the test
 * program started again and answering through a file on Windows.
 */
#include "tests/support/memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "stage/new_file_rights.h"
#include "stage/real_disk.h"
#include "tests/support/stage_lock_holder.h"
#else
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <thread>

#include "stage/real_disk.h"
#include "tests/support/program_run.h"
#include "tests/support/windows_process.h"
#endif

namespace {

// What the disks a power cut now may leave hold at `path` ("-" for nothing).
std::set<std::string> after_cut(const memory_disk& disk, const std::string& path) {
  // A set, because many of the states after a cut differ only in something else, such as a record
  // or another file. They count once here if the bytes at `path` are equal.
  std::set<std::string> found;
  // The disk is taken by const reference and only asked for the states a cut could leave. Nothing
  // is cut on `disk` itself, so a test can ask, go on working on the same disk and ask again.
  for (const memory_disk& after : disk.after_power_cut())
    found.insert(after.file(path).value_or("-"));
  // A missing file gives "-" and an empty one "", which the tests below need to tell apart. A file
  // whose bytes are "-" would look missing, so no test writes that.
  return found;
}

using found = std::set<std::string>;

// googletest builds a new fixture for each test, so each one starts on an empty memory disk with
// no open handle.
class MemoryDisk : public ::testing::Test {
 protected:
  memory_disk on;
  std::string err;
  disk::handle file = 0;
};

// Walks a new file through the two syncs it needs. Before any, the cut may lose the name ("-"),
// keep the name without bytes ("") or keep both. Syncing the file removes the middle case, and
// syncing the directory then removes the first, which leaves "new" alone.
TEST_F(MemoryDisk, APowerCutKeepsOnlyWhatWasSynced) {
  ASSERT_EQ(on.make_unnamed(".", 0644, &file, &err), disk::made::done);
  ASSERT_TRUE(on.write_at(file, 0, "new", &err));
  ASSERT_EQ(on.give_name(file, "stage", &err), disk::named::done);
  EXPECT_EQ(after_cut(on, "stage"), (found{"-", "", "new"}));
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{"-", "new"})) << "the name is not stored yet";
  ASSERT_EQ(on.sync_directory(".", &err), disk::flushed::done);
  EXPECT_EQ(after_cut(on, "stage"), (found{"new"}));
}

// A rename over an existing name is all or nothing: the set holds "old" and "new" but neither "-"
// nor "", so a cut never finds the name gone or the file empty. The directory's sync is what
// settles it, with no sync of the file.
TEST_F(MemoryDisk, ARenameIsKeptOnceItsDirectoryIsSynced) {
  on.put_file("stage", "old");
  on.put_file("other", "new");
  ASSERT_TRUE(on.rename("other", "stage", &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{"old", "new"}));
  ASSERT_EQ(on.sync_directory(".", &err), disk::flushed::done);
  EXPECT_EQ(after_cut(on, "stage"), (found{"new"}));
}

TEST_F(MemoryDisk, AnAdditionIsTornOnlyAtTheEndOfABlock) {
  // Ends 10 bytes short of a block, so an addition of one whole block is split in two: 10 bytes
  // fill the first block and block_size - 10 start the second.
  const std::string old(memory_disk::block_size - 10, 'o');
  on.put_file("stage", old);
  ASSERT_EQ(on.open("stage", disk::access::append, &file, &err), disk::opened::done);
  ASSERT_TRUE(on.append(file, std::string(memory_disk::block_size, 'n'), &err));
  // The three lengths a cut may leave: nothing added, the 10 bytes up to the block's end, or the
  // whole addition. A cut within a block is not among them, so any other length in the set fails
  // the test.
  found expected{old, old + std::string(memory_disk::block_size, 'n'), old + std::string(10, 'n')};
  EXPECT_EQ(after_cut(on, "stage"), expected);
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{old + std::string(memory_disk::block_size, 'n')}));
}

TEST_F(MemoryDisk, ARewriteMayBeTornUntilASyncStoresIt) {
  // The old form covers two whole blocks and the new one a block and one byte, so the rewrite both
  // overwrites old blocks and shortens the file. These are two steps, and a cut may fall between
  // them as well as within the first.
  const std::string old(2 * memory_disk::block_size, 'o');
  const std::string now(memory_disk::block_size + 1, 'n');
  on.put_file("stage", old);
  ASSERT_EQ(on.open("stage", disk::access::read_and_write, &file, &err), disk::opened::done);
  ASSERT_TRUE(on.write_at(file, 0, now, &err));
  ASSERT_TRUE(on.truncate(file, now.size(), &err));
  std::set<std::string> forms = after_cut(on, "stage");
  EXPECT_TRUE(forms.count(old) && forms.count(now)) << "the old and the new form";
  // Only the count of torn forms is tested, not which they are; the two whole forms must be among
  // the set, and at least one more.
  EXPECT_GT(forms.size(), 2u) << "and torn ones between";
  // A failed sync may have stored any of them.
  on.fail("sync", "Input/output error");
  // The failure set up above is used up by this one call, which is why the second sync below
  // succeeds. After it the set of possible contents must be the same as before: a failed sync
  // promises nothing, in either direction.
  EXPECT_FALSE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), forms);
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{now}));
}

// A record set before a change of the bytes is found with any part of that
// change: metadata is stored in order, and ahead of the data it covers.
TEST_F(MemoryDisk, ARecordComesBeforeTheBytesItCovers) {
  // The record is written after the file is opened and before the addition, and no sync follows,
  // so a cut may find the file at any point between the three.
  on.put_file("stage", "old");
  ASSERT_EQ(on.open("stage", disk::access::append, &file, &err), disk::opened::done);
  ASSERT_EQ(on.write_record(file, "record", &err), disk::set::done);
  ASSERT_TRUE(on.append(file, std::string(2 * memory_disk::block_size, 'n'), &err));
  for (const memory_disk& after : on.after_power_cut()) {
    // States without any of the added bytes are left out: there the record may be present or not,
    // and both are right. What must not happen is new bytes with no record, since a reader would
    // then have no sign that an addition was under way.
    if (*after.file("stage") == "old") continue;
    EXPECT_EQ(after.at("stage")->record, std::optional<std::string>("record"))
        << "bytes of the addition without its record";
  }
}

// Blocks written over in place may reach the disk after a later change of
// metadata, each on its own: a cut after the record went may find any of
// them old, until a sync stores them. Bytes added past the old end, and a
// block only partly inside it, are torn as additions are.
TEST_F(MemoryDisk, BlocksWrittenOverMayComeBackOldUntilASyncStoresThem) {
  const std::size_t block = memory_disk::block_size;
  // Two full blocks and 10 bytes of a third. The full ones can be overwritten in place, while the
  // third is only partly inside the old file and so follows the rule for additions.
  const std::string old(2 * block + 10, 'o');
  on.put_file("stage", old);
  on.put_record("stage", "record");
  ASSERT_EQ(on.open("stage", disk::access::read_and_write, &file, &err), disk::opened::done);
  // The 20 bytes of 'm' cover the last 10 old bytes and go 10 past the old end, so the last part
  // of the write both overwrites and extends.
  const std::string now = std::string(2 * block, 'n') + std::string(20, 'm');
  ASSERT_TRUE(on.write_at(file, 0, now, &err));
  // A change of metadata made after the write and before any sync. It is the marker the states are
  // sorted by: if the record is gone, the cut came after this step.
  ASSERT_TRUE(on.remove_record(file, &err));
  std::set<std::string> without_record;
  for (const memory_disk& after : on.after_power_cut())
    if (!after.at("stage")->record) without_record.insert(*after.file("stage"));
  const std::string tail = std::string(20, 'm');
  const std::string n(block, 'n'), o(block, 'o');
  // Each of the two full blocks may be old or new on its own, which gives 2 x 2 = 4 forms. The
  // tail is new in all four: it grew the file, and that change comes before the record's removal,
  // which these states already have.
  EXPECT_EQ(without_record, (found{n + n + tail, o + n + tail, n + o + tail, o + o + tail}));
  // Only after this sync are the overwritten blocks sure to be stored, so code that removes a
  // record must sync the bytes it covers first.
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{now}));
}
TEST_F(MemoryDisk, ADirectoryWithoutWriteBitTakesNoNewNames) {
  // Mode 0555 lets the directory be read and entered but not written. An unnamed file is refused
  // there as well as a named one, although it adds no name, and may() has to agree with what the
  // calls then do.
  on.put_directory("locked", 0555);
  EXPECT_EQ(on.make_unnamed("locked", 0644, &file, &err), disk::made::failed);
  EXPECT_EQ(err, "Permission denied");
  EXPECT_EQ(on.make_named("locked/x", &file, &err), disk::named::failed);
  EXPECT_FALSE(on.may("locked", disk::use::make_names, &err));
}

// -- The words both tables tell what a disk did in -------------------------

std::string said(disk::opened o) {
  // The word is picked by the enumerator's number, so the words must stand in the order in which
  // the enum declares its values. A value added to the enum needs its word at the same place here,
  // as an index beyond the array has no check. The same holds for the overloads that follow.
  const char* words[] = {"done", "missing", "link", "busy", "denied", "failed"};
  return words[static_cast<int>(o)];
}
std::string said(disk::named n) {
  const char* words[] = {"done", "taken", "failed"};
  return words[static_cast<int>(n)];
}
std::string said(disk::made m) {
  const char* words[] = {"done", "unsupported", "failed"};
  return words[static_cast<int>(m)];
}
std::string said(disk::set s) {
  const char* words[] = {"done", "exists", "too large", "unsupported", "failed"};
  return words[static_cast<int>(s)];
}
// attribute and record share the same four words, but they are separate enum types, so each needs
// an overload; there is no conversion between them that would let one serve both.
std::string said(disk::attribute a) {
  const char* words[] = {"found", "none", "unsupported", "failed"};
  return words[static_cast<int>(a)];
}
std::string said(disk::record r) {
  const char* words[] = {"found", "none", "unsupported", "failed"};
  return words[static_cast<int>(r)];
}
std::string said(disk::locked l) {
  const char* words[] = {"taken", "held", "failed"};
  return words[static_cast<int>(l)];
}
std::string said(disk::kind k) {
  const char* words[] = {"missing", "regular", "directory", "link", "other"};
  return words[static_cast<int>(k)];
}

// What a look found that both disks tell alike.
std::string seen(disk& d, const std::string& path) {
  // Size and number of names are added for regular files only, since those of a directory or a
  // link depend on the file system and would not agree between the disks. A file of "old stage\n"
  // gives "regular 10 bytes, 1 names".
  disk::facts f;
  std::string err;
  if (!d.look(path, &f, &err)) return "look failed: " + err;
  std::string text = said(f.what);
  if (f.what == disk::kind::regular)
    text += " " + std::to_string(f.size) + " bytes, " + std::to_string(f.names) + " names";
  return text;
}

std::string octal(unsigned mode) {
  // Sixteen characters hold any 32-bit number in octal, which takes at most eleven digits. At
  // least four are written, so 0644 gives "0644" and 04750, with its set-user-id bit, "4750".
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// Each line of what a row told on one line: a line end within is "\\n".
std::vector<std::string> one_line_each(std::vector<std::string> told) {
  // The real run's lines travel through a pipe or a file where a line end separates them, so one
  // inside a line would split it in two. The memory disk's lines go through the same change, or
  // the two would differ. The loop ends because the replacement, a backslash and an n, holds no
  // line end itself.
  for (std::string& line : told)
    for (std::size_t at; (at = line.find('\n')) != std::string::npos;) line.replace(at, 1, "\\n");
  return told;
}

// A row's name as a test's: "a stage's copy, named" is AStagesCopyNamed.
std::string test_name(const std::string& name) {
  // googletest takes only letters, digits and underscores in the name of a parameterized test.
  // Letters keep their case except at the start of a word, so "the lock, read by another program"
  // becomes TheLockReadByAnotherProgram. Two rows whose names differ only in punctuation would end
  // with the same name, which googletest refuses.
  std::string test;
  bool word_starts = true;
  for (char c : name) {
    // An apostrophe is dropped without starting a new word, so "stage's" becomes Stages and not
    // StageS.
    if (c == '\'') continue;
    // The cast keeps a character above 127 from reaching isalnum() as a negative number, for which
    // its result is undefined.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      word_starts = true;
      continue;
    }
    test += word_starts ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_starts = false;
  }
  return test;
}

#ifndef _WIN32

namespace fs = std::filesystem;

// The words of the POSIX table alone.
std::string said(disk::flushed f, const std::string& err) {
  // Unlike the overloads that take an enum alone, this one adds the error's text to any answer but
  // done, so the memory disk has to give the same words as the system does.
  const char* words[] = {"done", "unreadable", "unsupported", "failed"};
  return f == disk::flushed::done ? "done" : std::string(words[static_cast<int>(f)]) + ": " + err;
}
// What a call that can fail told.
std::string said(bool done, const std::string& err) { return done ? "done" : "failed: " + err; }
// The names of the attributes of the open `file`, sorted.
std::string attributes_seen(disk& d, disk::handle file) {
  // The system lists attributes in no promised order, so they are sorted before they are compared.
  // A file with none gives just "attributes:".
  std::vector<std::string> names;
  std::string err;
  if (!d.list_attributes(file, &names, &err)) return "list failed: " + err;
  std::sort(names.begin(), names.end());
  std::string text = "attributes:";
  for (const std::string& one : names) text += " " + one;
  return text;
}

// -- The table of cases both disks run ------------------------------------

// Whose a file is, in the terms both disks share: the user the program runs
// as, or another; the program's own group, another one it is in (a row that
// has one joins it in its set-up), or one it is not in.
enum class user_is { me, another };
enum class group_is { mine, joined, foreign };

// The same ids on both disks for all but the program's own user and group,
// which the real disk has from the system.
constexpr long long another_user = memory_disk::someone_else;
// These ids must differ from each other and from the program's own group, because group_seen()
// names a group by the first one that matches. 1003 also appears as a named group in the access
// lists of some rows.
constexpr long long joined_group = 1003;
constexpr long long foreign_group = 54321;

// A place to set up and look at on both disks: the same paths, made with
// the system's calls for the real disk, and put on the memory disk; and
// another program, which holds a file's lock.
struct world {
  virtual ~world() = default;
  // Called by a row's operations and not by its set-up: the real world makes its disk on the first
  // call, and that has to come after the process has become the row's user.
  virtual disk& on() = 0;

  // -- Set-up, before the row's operations --
  virtual void file(const std::string& path, const std::string& bytes, unsigned mode) = 0;
  // The new name comes first and the file that exists second, the other way round from the
  // system's link().
  virtual void hard_link(const std::string& path, const std::string& existing) = 0;
  virtual void link(const std::string& path, const std::string& target) = 0;
  virtual void directory(const std::string& path, unsigned mode) = 0;
  virtual void fifo(const std::string& path) = 0;
  virtual void append_only(const std::string& path) = 0;
  virtual void immutable(const std::string& path) = 0;
  // Comes after file() for the same path, since making the file sets its owner too. On the real
  // disk it changes owners to other users, so rows that use it must start as root.
  virtual void give(const std::string& path, user_is owner, group_is group) = 0;
  // The program is in joined_group too.
  virtual void join() = 0;
  virtual void record(const std::string& path, const std::string& bytes) = 0;
  // An access list's named entries, as "user:1002:rw,group:1003:r": for
  // the file at `path`, or for new files in directory `dir`.
  virtual void access_list(const std::string& path, const std::string& entries) = 0;
  virtual void default_access_list(const std::string& dir, const std::string& entries) = 0;
  // A user attribute of the file at `path`.
  virtual void attribute(const std::string& path, const std::string& name,
                         const std::string& value) = 0;

  // -- Another program, during the operations --
  // Takes the lock of the file at `path`, a read lock where `shared`, and
  // holds it until it lets go: at once, or a moment later, while the
  // program may be waiting for it.
  virtual void lock_elsewhere(const std::string& path, bool shared) = 0;
  // Ends what lock_elsewhere() began for the same path. With `later` the call returns at once
  // while the lock is still held, so the row can go on into a waiting call and be let through from
  // there.
  virtual void let_go_elsewhere(const std::string& path, bool later) = 0;
  // Whether another program could take the lock of the file at `path` now.
  virtual bool lock_free_elsewhere(const std::string& path) = 0;

  // -- What is seen --
  virtual long long group_id(group_is group) = 0;
  // The named entries of the access list of the file at `path`, sorted.
  virtual std::string access_list_of(const std::string& path) = 0;
};

// An access list's entries, as Linux keeps them in its attribute.
struct acl_entry {
  // One entry takes 8 bytes in the attribute: two for the tag, two for the bits, four for the id.
  // The struct is never copied there as a whole; its fields are written and read byte by byte, so
  // padding and byte order of the machine do not matter.
  std::uint16_t tag;
  std::uint16_t bits;
  std::uint32_t id;
};
// The numbers also give the order: sorted by tag, a list runs owner, named users, owning group,
// named groups, mask, others, which is the order the Linux kernel insists on.
constexpr std::uint16_t acl_user_object = 0x01, acl_user = 0x02, acl_group_object = 0x04,
                        acl_group = 0x08, acl_mask = 0x10, acl_other = 0x20;
// Stands in the id of the entries that name no one: owner, owning group, mask and others.
constexpr std::uint32_t acl_no_id = 0xffffffff;
constexpr std::uint32_t acl_version = 2;
constexpr const char* acl_access = "system.posix_acl_access";
constexpr const char* acl_default = "system.posix_acl_default";

// The named entries of "user:1002:rw,group:1003:r".
std::vector<acl_entry> named_entries(const std::string& text) {
  // Splits at commas, then each piece at its first and last colon. "user:1002:rw,group:1003:r"
  // gives {acl_user, 6, 1002} and {acl_group, 4, 1003}, in the order of the text; callers that
  // need the kernel's order sort afterwards.
  std::vector<acl_entry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(at, end - at);
    // Steps over the comma. For the last piece `end` is the length of the text, so `at` ends up
    // one past it and the loop stops.
    at = end + 1;
    const std::size_t first = one.find(':'), second = one.rfind(':');
    // A piece with no colon or only one is skipped without a word. An empty text has no pieces and
    // gives an empty list.
    if (first == std::string::npos || second == first) continue;
    std::uint16_t bits = 0;
    // Letters are added up as bits, so their order is free: "rw" and "wr" both give 4 + 2 = 6. Any
    // other character, such as a dash, counts as nothing.
    for (char c : one.substr(second + 1)) bits |= c == 'r' ? 4 : c == 'w' ? 2 : c == 'x' ? 1 : 0;
    // Any word other than "user" before the first colon is taken as a group. std::stoul reads the
    // digits and stops at the second colon; with no id between the colons, as in "user::rw", it
    // would throw, so only named entries belong in the text.
    entries.push_back({one.compare(0, first, "user") == 0 ? acl_user : acl_group, bits,
                       static_cast<std::uint32_t>(std::stoul(one.substr(first + 1)))});
  }
  return entries;
}

// The named entries among `entries`, in the words named_entries() reads,
// users first, each kind by id.
std::string entries_text(std::vector<acl_entry> entries) {
  // Sorts its own copy, as the entries are taken by value. Both worlds build their text here, so
  // an order that differs between the disks does not show as a difference.
  std::sort(entries.begin(), entries.end(), [](const acl_entry& a, const acl_entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string text;
  for (const acl_entry& e : entries) {
    // Owner, owning group, mask and others are passed over: the permission bits in identity()
    // already tell them.
    if (e.tag != acl_user && e.tag != acl_group) continue;
    if (!text.empty()) text += ',';
    text += (e.tag == acl_user ? "user:" : "group:") + std::to_string(e.id) + ":";
    // Letters come in the fixed order r, w, x, and are the entry's own bits, not what the mask
    // leaves of them. An entry with no rights still shows, as "user:1003:".
    for (auto [bit, letter] : {std::pair{4, 'r'}, {2, 'w'}, {1, 'x'}})
      if ((e.bits & bit) != 0) text += letter;
  }
  return text;
}

struct memory_world : world {
  // For ever, as far as a row's tries go.
  static constexpr int for_ever = 1000;
  memory_disk d;
  disk& on() override { return d; }
  void file(const std::string& path, const std::string& bytes, unsigned mode) override {
    d.put_file(path, bytes, mode);
  }
  void hard_link(const std::string& path, const std::string& existing) override {
    d.put_hard_link(path, existing);
  }
  void link(const std::string& path, const std::string& target) override {
    d.put_link(path, target);
  }
  void directory(const std::string& path, unsigned mode) override { d.put_directory(path, mode); }
  // The memory disk has one kind for whatever is neither a file, a directory nor a link, and a
  // FIFO is set up as that.
  void fifo(const std::string& path) override { d.put_other(path); }
  void append_only(const std::string& path) override { d.set_append_only(path); }
  void immutable(const std::string& path) override { d.set_immutable(path); }
  void give(const std::string& path, user_is owner, group_is group) override {
    // "Me" is a number of the memory disk's own here and the process's real user on the other
    // side. The rows therefore compare words such as "mine", never the numbers.
    d.give(path, owner == user_is::me ? memory_disk::this_user : another_user, group_id(group));
  }
  void join() override { d.join_group(joined_group); }
  void record(const std::string& path, const std::string& bytes) override {
    d.put_record(path, bytes);
  }
  void access_list(const std::string& path, const std::string& entries) override {
    d.put_access_list(path, entries);
  }
  void default_access_list(const std::string& dir, const std::string& entries) override {
    d.put_default_access_list(dir, entries);
  }
  void attribute(const std::string& path, const std::string& name,
                 const std::string& value) override {
    d.put_attribute(path, name, value);
  }
  void lock_elsewhere(const std::string& path, bool shared) override {
    if (shared)
      d.hold_read_lock_elsewhere(path, for_ever);
    else
      d.hold_lock_elsewhere(path, for_ever);
  }
  // Let go of later, it is let go of once the program waits for it, as the
  // memory disk's waits find it.
  void let_go_elsewhere(const std::string& path, bool later) override {
    // Nothing is to be done: the hold stays in place until the program's wait meets it. No thread
    // or sleep is needed, so the memory disk's half of a waiting row takes no time.
    if (later) return;
    // A count of 0 ends a hold. Both kinds are ended because this call is not told whether the
    // lock was taken as a read lock or not.
    d.hold_lock_elsewhere(path, 0);
    d.hold_read_lock_elsewhere(path, 0);
  }
  // The rows that ask lock no other file.
  bool lock_free_elsewhere(const std::string&) override { return !d.holds_a_lock(); }
  long long group_id(group_is group) override {
    switch (group) {
      // The memory disk uses one number for its user and for that user's own group, so this_user
      // serves as a group id here.
      case group_is::mine: return memory_disk::this_user;
      case group_is::joined: return joined_group;
      case group_is::foreign: break;
    }
    return foreign_group;
  }
  std::string access_list_of(const std::string& path) override {
    // Nothing at `path` gives an empty text, as the real world does when the attribute cannot be
    // read. The list is taken apart and put together again so that it gets the same order and
    // spelling as the real one.
    const std::optional<memory_disk::view> v = d.at(path);
    return v ? entries_text(named_entries(v->access_list)) : "";
  }
};

// Sets or clears one of a file's attribute flags, as chattr does.
bool set_flag(const fs::path& path, int flag, bool on) {
  // Opening to read is enough for the two ioctl calls, and it works on a file already append-only
  // or immutable, which could not be opened for ordinary writing. O_NONBLOCK keeps the open from
  // waiting if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // If the flags cannot be read, `done` is false and the write below is skipped, so a file's other
  // flags are not replaced by the zero `flags` starts with.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Only the bits in `flag` change. It may hold more than one flag: the clean-up of a row's
  // directory clears append-only and immutable in one call.
  flags = on ? (flags | flag) : (flags & ~flag);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Whom a row's program runs as on the real disk: a user who is not root
// where the row needs one (root is refused nothing), whom root makes of
// nobody; anyone else runs every row as itself.
struct runner {
  uid_t user;
  gid_t group;
  bool switches;  // from root, once the row is set up
};

// The real disk, in the row's own directory, which is the working directory.
// Its set-up is made by the row's process before it becomes the row's user,
// who is given all it makes; what cannot be made is told among what the row
// told.
struct real_world : world {
  runner who;
  // Only noted during set-up. The group is really joined in become(), because the process's groups
  // are set when it changes user.
  bool joined = false;
  std::unique_ptr<real_disk> d;  // made once the process is the row's user
  // One holder for each path; its life is the life of the lock, so removing it from the map and
  // letting it go out of scope lets go.
  std::map<std::string, std::unique_ptr<stage_lock_holder>> holders;
  std::vector<std::thread> letting_go;
  // A failed set-up does not stop the row. Its text is added to what the row told, and as the
  // memory world has no such lines, the comparison fails and shows why.
  std::vector<std::string> faults;

  explicit real_world(const runner& r) : who(r) {}
  ~real_world() override {
    // Waits for the holders that are still to let go. A std::thread destroyed while it can still
    // be joined ends the whole process.
    for (std::thread& one : letting_go) one.join();
  }
  disk& on() override {
    // Made on first use, which must not be in a row's set-up: for a row that changes user, that
    // part still runs as root.
    if (!d) d = std::make_unique<real_disk>();
    return *d;
  }
  void check(bool done, const std::string& what) {
    if (!done) faults.push_back("set-up: " + what + ": " + std::strerror(errno));
  }
  // What the set-up makes is the row's user's.
  void hand_over(const std::string& path) {
    // Root's files are given away only when the row runs as someone else. A row run by a plain
    // user, or by root as root, already owns what it makes. lchown() changes a link itself and not
    // the file it leads to.
    if (::geteuid() == 0 && who.user != 0)
      check(::lchown(path.c_str(), who.user, who.group) == 0, "chown " + path);
  }
  void file(const std::string& path, const std::string& bytes, unsigned mode) override {
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Only then are its bits set: 0444 would refuse a later open to write, and the umask would
    // have narrowed a mode given at creation.
    std::ofstream(path, std::ios::binary) << bytes;
    check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
    hand_over(path);
  }
  void hard_link(const std::string& path, const std::string& existing) override {
    check(::link(existing.c_str(), path.c_str()) == 0, "link " + path);
  }
  void link(const std::string& path, const std::string& target) override {
    check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
    hand_over(path);
  }
  void directory(const std::string& path, unsigned mode) override {
    // mkdir() takes the umask's bits off the mode it is given, so chmod() sets the mode a second
    // time, in full.
    check(::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0, "mkdir " + path);
    hand_over(path);
  }
  void fifo(const std::string& path) override {
    check(::mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path);
    hand_over(path);
  }
  // As chattr +a and +i do; taken off again before the directory goes.
  void append_only(const std::string& path) override {
    // Must be the last step of setting up this file, as must immutable(): once the flag is on,
    // Linux refuses chmod and chown on it, even to root.
    check(set_flag(path, FS_APPEND_FL, true), "chattr +a " + path);
  }
  void immutable(const std::string& path) override {
    check(set_flag(path, FS_IMMUTABLE_FL, true), "chattr +i " + path);
  }
  void give(const std::string& path, user_is owner, group_is group) override {
    const uid_t user = owner == user_is::me ? who.user : static_cast<uid_t>(another_user);
    // Sets owner and group outright and so replaces what hand_over() gave. It runs before the
    // process gives up root, which it needs to make a file another user's.
    check(::lchown(path.c_str(), user, static_cast<gid_t>(group_id(group))) == 0, "chown " + path);
  }
  void join() override { joined = true; }
  // Set through the disk itself, which keeps the record's name.
  void record(const std::string& path, const std::string& bytes) override {
    // A disk of its own for this one step. Going through on() would make the row's disk here,
    // before the process has become the row's user.
    real_disk setting;
    disk::handle h = 0;
    std::string err;
    check(setting.open(path, disk::access::read_and_write, &h, &err) == disk::opened::done &&
              setting.write_record(h, bytes, &err) == disk::set::done && setting.close(h, &err),
          "record of " + path + ": " + err);
  }
  // The entries as setfacl makes them: the owner's, the group's and
  // others' from the permission bits, which the mask keeps.
  void access_list(const std::string& path, const std::string& entries) override {
    struct stat st {};
    check(::lstat(path.c_str(), &st) == 0, "stat " + path);
    const std::uint16_t mode = static_cast<std::uint16_t>(st.st_mode);
    // Takes the mode apart into its three groups of bits: 0660 gives owner 6, group 6, others 0.
    // Since the mask is then set to the group's bits, the file's mode reads the same after the
    // list is stored as before.
    set_access_list(path, acl_access, entries, (mode >> 6) & 07, (mode >> 3) & 07, mode & 07);
  }
  void default_access_list(const std::string& dir, const std::string& entries) override {
    // Fixed rights of 0755 for the entries that name no one. The mask is the group's 05, so a
    // named "user:1002:rwx" is limited to reading and entering, although its own bits keep the w.
    set_access_list(dir, acl_default, entries, 07, 05, 05);
  }
  void attribute(const std::string& path, const std::string& name,
                 const std::string& value) override {
    // The flag 0 makes the attribute or replaces it. The value goes with its length, so bytes of
    // zero inside it would be kept.
    check(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0,
          "attribute " + name + " of " + path);
  }
  void set_access_list(const std::string& path, const char* attribute, const std::string& named,
                       std::uint16_t owner, std::uint16_t group, std::uint16_t others) {
    std::vector<acl_entry> entries = named_entries(named);
    entries.push_back({acl_user_object, owner, acl_no_id});
    entries.push_back({acl_group_object, group, acl_no_id});
    // Linux requires a mask as soon as a list names a user or a group. It takes the group's bits
    // because the kernel shows the mask as the file's group bits; any other value would change the
    // mode.
    entries.push_back({acl_mask, group, acl_no_id});
    entries.push_back({acl_other, others, acl_no_id});
    // The kernel refuses a list whose entries are out of order, and the four entries above were
    // simply put behind the named ones. By tag and then by id is the order it accepts.
    std::sort(entries.begin(), entries.end(), [](const acl_entry& a, const acl_entry& b) {
      return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    // For "user:1002:rw" the value is 44 bytes: 4 for the version, then 8 for each of five entries
    // (owner, user 1002, owning group, mask, others).
    std::string value;
    auto put = [&value](std::uint32_t number, int bytes) {
      // Writes the lowest byte first, on any machine: put(0x10, 2) adds the bytes 10 00. `number`
      // is the lambda's own copy, so shifting it away does not touch the entry.
      for (int i = 0; i < bytes; ++i, number >>= 8) value += static_cast<char>(number & 0xff);
    };
    put(acl_version, 4);
    for (const acl_entry& e : entries) {
      put(e.tag, 2);
      put(e.bits, 2);
      put(e.id, 4);
    }
    check(::setxattr(path.c_str(), attribute, value.data(), value.size(), 0) == 0,
          "access list of " + path);
  }
  void lock_elsewhere(const std::string& path, bool shared) override {
    auto holder = std::make_unique<stage_lock_holder>(
        path, shared ? stage_lock_holder::kind::read : stage_lock_holder::kind::write);
    // The holder may fail to get the lock, which becomes a line of the row's and not a crash. It
    // is kept in the map all the same, so letting go works alike in both cases.
    if (!holder->held()) faults.push_back("another program could not lock " + path);
    holders[path] = std::move(holder);
  }
  void let_go_elsewhere(const std::string& path, bool later) override {
    // Taking the holder out of the map leaves an empty pointer there, so a row can lock the same
    // path again later. If it lets go at once, the holder is destroyed when this function returns,
    // and the lock with it.
    std::unique_ptr<stage_lock_holder> holder = std::move(holders[path]);
    if (!later) return;
    // The thread owns the holder from here on. The tenth of a second gives the row time to enter
    // its wait; if the row is slower, the wait finds the lock free and tells the same. The lambda
    // is mutable because reset() changes the captured pointer.
    letting_go.emplace_back([gone = std::move(holder)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gone.reset();
    });
  }
  bool lock_free_elsewhere(const std::string& path) override {
    // The holder is a temporary: it tries for the lock and is gone at the end of the statement, so
    // asking leaves no lock behind to disturb the next step.
    return stage_lock_holder(path).held();
  }
  long long group_id(group_is group) override {
    switch (group) {
      case group_is::mine: return who.group;
      case group_is::joined: return joined_group;
      case group_is::foreign: break;
    }
    return foreign_group;
  }
  std::string access_list_of(const std::string& path) override {
    // Room for the version and 511 entries. A longer list, a file without one or a missing file
    // all make the call return -1, and the text is then empty.
    char value[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), acl_access, value, sizeof value);
    std::vector<acl_entry> entries;
    // Read as unsigned bytes, since a plain char above 127 would be widened to a negative number
    // and spoil the number put together below.
    const auto* bytes = reinterpret_cast<const unsigned char*>(value);
    auto number = [bytes](ssize_t at, int count) {
      std::uint32_t got = 0;
      // Goes from the last byte to the first because the lowest is stored first: the bytes 10 00
      // give (0 << 8) | 0x10 = 0x10.
      for (int i = count - 1; i >= 0; --i) got = (got << 8) | bytes[at + i];
      return got;
    };
    // Begins after the 4 bytes of the version. The test at + 8 <= n lets only whole entries
    // through: 44 bytes give entries at 4, 12, 20, 28 and 36. As ssize_t has a sign, n of -1 lets
    // none through.
    for (ssize_t at = 4; at + 8 <= n; at += 8)
      entries.push_back({static_cast<std::uint16_t>(number(at, 2)),
                         static_cast<std::uint16_t>(number(at + 2, 2)), number(at + 4, 4)});
    return entries_text(entries);
  }
};

// One row: what is set up, the operations, and what each told, in words,
// which must be the same on both disks.
enum class needs {
  anyone,
  a_user,            // a permission that root is never refused
  root,              // a file attribute only root may set
  root_then_a_user,  // files of other users or a group joined, which root sets up
};
// `make` sets up through the world and `run` does the operations and adds its lines. On the real
// disk `make` may run as root and `run` as another user, so rights can only be tested in `run`.
// The name also becomes the test's name through test_name().
struct disk_row {
  const char* name;
  needs who;
  std::function<void(world&)> make;
  std::function<void(world&, std::vector<std::string>&)> run;
};

// A row is shown by its name.
void PrintTo(const disk_row& row, std::ostream* os) { *os << row.name; }

// Who holds a lock, as far as both disks name one alike: a process by its
// number and its program's name, whether it runs the program that tries
// (the test's own holder does, a copy of the test), and whether it runs as
// the same user.
std::string said_holder(disk& d, disk::locked l, const disk::holder& who) {
  if (l != disk::locked::held) return said(l);
  // Numbers and names of processes cannot agree between the disks, so only whether they are known
  // is told. The user is compared with the disk's own user(), as each disk has its own number for
  // it.
  if (who.unnamed) return "held, by an open file description";
  if (who.process <= 0) return "held, by no one named";
  std::string told = who.command.empty() ? "held, by a process" : "held, by a process named";
  told += who.this_program ? ", of this program" : ", of another program";
  told += who.user == d.user() ? ", run by this user" : ", run by another user";
  return told;
}

// Whose a file is, in the words both disks share.
std::string owner_seen(world& w, long long owner) {
  // The order decides: the program's own id is looked at first, then the other user's. An id that
  // is neither is told by its number, which makes an unexpected owner show up in the comparison.
  if (owner == w.on().user()) return "mine";
  if (owner == another_user) return "another user's";
  return "user " + std::to_string(owner);
}
std::string group_seen(world& w, long long group) {
  if (group == w.group_id(group_is::mine)) return "my group";
  if (group == w.group_id(group_is::joined)) return "a group I joined";
  if (group == w.group_id(group_is::foreign)) return "a group I am not in";
  return "group " + std::to_string(group);
}

// What a file is to its users: its permission bits, its owner and group,
// its access list's named entries.
std::string identity(world& w, const std::string& path) {
  // A plain file of mode 0644 with no access list gives "0644, mine, my group []". The list comes
  // from the world and not from the disk under test, so on the real disk it is read by a separate
  // way.
  disk::facts f;
  std::string err;
  if (!w.on().look(path, &f, &err)) return "look failed: " + err;
  if (f.what == disk::kind::missing) return "missing";
  return octal(f.mode) + ", " + owner_seen(w, f.owner) + ", " + group_seen(w, f.group) + " [" +
         w.access_list_of(path) + "]";
}

// No row holds an expected answer; the two disks' lines are only compared with each other. A line
// must therefore contain nothing that changes from run to run or from machine to machine, such as
// a time or a process id. Where a row adds `err`, the memory disk's wording has to match the
// system's.
const disk_row rows[] = {
    {"missing", needs::anyone, [](world&) {},
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.open("stage", disk::access::read, &h, &err)));
       out.push_back(d.may("stage", disk::use::write, &err) ? "may" : "may not: " + err);
     }},
    {"regular", needs::anyone, [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.open("stage", disk::access::read_and_write, &h, &err)));
       disk::facts opened, named;
       d.look_open(h, &opened, &err);
       d.look("stage", &named, &err);
       out.push_back(same_file(opened, named) ? "same file" : "another file");
       char bytes[64];
       std::size_t got = 0;
       // Reading from offset 4 of "old stage\n" gives "stage\n", fewer bytes than were asked for,
       // so `got` decides how much of the buffer counts.
       d.read_at(h, 4, bytes, sizeof bytes, &got, &err);
       out.push_back(std::string(bytes, got));
       out.push_back(d.write_at(h, 0, "new", &err) ? "written" : err);
       // After "new" is written over the start the file is "new stage\n"; cut to 6 bytes it is
       // "new st", and the last line of the row shows the 6.
       out.push_back(d.truncate(h, 6, &err) && d.sync(h, &err) ? "cut" : err);
       d.close(h, &err);
       out.push_back(seen(d, "stage"));
     }},
    {"a link, and one that leads nowhere", needs::anyone,
     [](world& w) {
       w.file("real", "old stage\n", 0644);
       w.link("stage", "real");
       w.link("nowhere", "gone");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, target;
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.open("stage", disk::access::write, &h, &err)));
       out.push_back(said(d.open("nowhere", disk::access::write, &h, &err)));
       out.push_back(d.read_link("stage", &target, &err) ? target : err);
     }},
    {"a directory and a FIFO", needs::anyone,
     [](world& w) {
       w.directory("dir", 0755);
       w.fifo("fifo");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "dir") + ", " + seen(d, "fifo"));
       out.push_back(said(d.open("dir", disk::access::write, &h, &err)) + ": " + err);
       // A plain open of a FIFO to write waits until someone reads it, and no one does here. That
       // this line is reached at all shows that the disk does not wait.
       out.push_back(said(d.open("fifo", disk::access::write, &h, &err)) + ": " + err);
     }},
    {"hard-linked", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.hard_link("second", "stage");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       // Two names for one file: the line ends in "2 names", though only one of them is looked at.
       out.push_back(seen(d, "stage"));
     }},
    {"a new file, named where a name is free", needs::anyone,
     [](world& w) { w.file("taken", "", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(said(d.make_unnamed(".", 0644, &h, &err)));
       out.push_back(d.write_at(h, 0, "new stage\n", &err) && d.sync(h, &err) ? "written" : err);
       // The name already in use is tried by three calls that can answer "taken": give_name()
       // here, and make_named() and rename_to_new() below. Plain rename() comes last, because on
       // POSIX it replaces the file and ends the test of the taken name.
       out.push_back(said(d.give_name(h, "taken", &err)));
       out.push_back(said(d.give_name(h, "stage", &err)));
       d.close(h, &err);
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.make_named("taken", &h, &err)));
       out.push_back(said(d.rename_to_new("stage", "taken", &err)));
       out.push_back(d.rename("stage", "taken", &err) ? "renamed" : err);
       out.push_back(seen(d, "taken") + ", " + seen(d, "stage"));
     }},
    {"a record", needs::anyone, [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, bytes;
       d.open("stage", disk::access::append, &h, &err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       out.push_back(said(d.write_record(h, "one record", &err)));
       // A second record while one stands. The read that follows shows which of the two the file
       // has kept.
       out.push_back(said(d.write_record(h, "another", &err)));
       out.push_back(said(d.read_record(h, &bytes, &err)) + ": " + bytes);
       // 70000 bytes are more than the 65536 Linux allows in one attribute. As a record already
       // stands, there are two reasons to refuse, and the line also pins down which of them both
       // disks give.
       out.push_back(said(d.write_record(h, std::string(70000, 'r'), &err)));
       out.push_back(d.remove_record(h, &err) ? "removed" : err);
       // Removed a second time on purpose: what a removal tells when there is nothing left to
       // remove must agree as well.
       out.push_back(d.remove_record(h, &err) ? "removed" : err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       d.close(h, &err);
     }},
    {"an append-only file", needs::root,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.append_only("stage");
       w.file("other", "new stage\n", 0644);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, bytes;
       out.push_back(said(d.open("stage", disk::access::append, &h, &err)));
       out.push_back(said(d.write_record(h, "one record", &err)) + ": " + err);
       // Adding is the one change of bytes the flag allows. With the 5 bytes of "more\n" the file
       // grows from 10 to 15, while the cut on the next line asks for what Linux refuses on such a
       // file.
       out.push_back(d.append(h, "more\n", &err) ? "added" : err);
       out.push_back(d.truncate(h, 0, &err) ? "cut" : err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       d.close(h, &err);
       out.push_back(seen(d, "stage"));
       // Its name stays, as an immutable file's does.
       out.push_back(said(d.remove("stage", &err), err));
       out.push_back(said(d.rename("stage", "moved", &err), err));
       out.push_back(said(d.rename("other", "stage", &err), err));
       out.push_back(said(d.rename_to_new("stage", "moved", &err)) + ": " + err);
       out.push_back(seen(d, "stage") + ", " + seen(d, "other"));
     }},
    {"the lock", needs::anyone, [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
       // The first try goes through a handle open only to read. A POSIX write lock needs a file
       // open to write, so the two handles can get different answers for the same file.
       out.push_back(said(d.try_lock(reading, &holder, &err)));
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       d.close(reading, &err);
       d.close(writing, &err);
     }},
    {"what the program may do", needs::a_user,
     [](world& w) {
       w.file("read_only", "old stage\n", 0444);
       w.file("private", "old stage\n", 0200);
       w.directory("closed", 0555);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       std::string err;
       disk::handle h = 0;
       out.push_back(d.may("read_only", disk::use::write, &err) ? "may" : "may not: " + err);
       // Mode 0200 lets the owner write but not read, so asking for both and asking for writing
       // alone have different answers. An answer that looked only at the write bit would be caught
       // here.
       out.push_back(d.may("private", disk::use::read_and_write, &err) ? "may" : "may not");
       out.push_back(d.may("private", disk::use::write, &err) ? "may" : "may not");
       out.push_back(d.may("closed", disk::use::make_names, &err) ? "may" : "may not: " + err);
       out.push_back(said(d.make_unnamed("closed", 0644, &h, &err)) + ": " + err);
       out.push_back(said(d.open("read_only", disk::access::write, &h, &err)) + ": " + err);
       // Refused for want of rights, told apart from a failure.
       out.push_back(said(d.open("private", disk::access::read, &h, &err)) + ": " + err);
     }},
    {"a listing, bounded", needs::anyone,
     [](world& w) {
       for (const char* name : {".stage_1_1.new-abc123", ".stage_1_1.lock", "stage_1_1", "other"})
         w.file(name, "", 0644);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       std::vector<std::string> names;
       bool complete = false;
       std::string err;
       d.list(".", ".stage_1_1.", 100, &names, &complete, &err);
       // The order of a directory's entries is up to the file system, so the names are sorted. Two
       // of the four files match: the one without the leading dot does not, nor does "other".
       std::sort(names.begin(), names.end());
       for (const std::string& one : names) out.push_back(one);
       out.push_back(complete ? "complete" : "cut short");
       // With a limit of 1 only the flag is told and not the names, since which entry comes first
       // differs between file systems.
       d.list(".", ".stage_1_1.", 1, &names, &complete, &err);
       out.push_back(complete ? "complete" : "cut short");
     }},
    {"a listing's edges", needs::anyone,
     [](world& w) {
       for (const char* name : {".stage_1_1.new-abc123", ".stage_1_1.lock", "stage_1_1", "other"})
         w.file(name, "", 0644);
       w.directory("levels", 0755);
       w.file("levels/.stage_1_1.lock", "", 0644);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       std::vector<std::string> names;
       bool complete = false;
       std::string err;
       // The directory's own two entries, "." and "..", are among those read.
       for (std::size_t most : {5, 6, 7, 8}) {
         // The directory holds four files and a folder, which with "." and ".." makes seven
         // entries. Limits of 5 to 8 stand on both sides of that, so a count that is off by one,
         // or that leaves out the two dots, changes a line.
         d.list(".", ".stage_1_1.", most, &names, &complete, &err);
         out.push_back(std::to_string(most) + ": " + (complete ? "complete" : "cut short"));
       }
       out.push_back(said(d.list("levels", ".stage_1_1.", 100, &names, &complete, &err), err));
       for (const std::string& one : names) out.push_back(one);
       out.push_back(said(d.list("gone", "", 100, &names, &complete, &err), err));
       out.push_back(said(d.list("other", "", 100, &names, &complete, &err), err));
     }},
    {"who the program is", needs::anyone, [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       disk::facts made, stage;
       // The real run sets its umask to the memory disk's before the row starts, so the masks
       // agree whatever the caller's was.
       out.push_back("mask " + octal(d.new_file_mask()));
       out.push_back(said(d.make_unnamed(".", 0666, &h, &err)));
       d.look_open(h, &made, &err);
       // A new file gets what was asked for less the mask: with a mask of 022, 0666 becomes 0644.
       // Only if that does not hold is the mode itself told.
       out.push_back(made.mode == (0666 & ~d.new_file_mask()) ? "the mask taken off"
                                                              : "made " + octal(made.mode));
       out.push_back("a new file is " + owner_seen(w, made.owner) + ", in " +
                     group_seen(w, made.group));
       out.push_back(d.in_group(made.group) ? "in its group" : "not in its group");
       out.push_back(d.in_group(foreign_group) ? "in a foreign group" : "not in a foreign group");
       d.look("stage", &stage, &err);
       out.push_back("the stage is " + owner_seen(w, stage.owner) + ", in " +
                     group_seen(w, stage.group));
       d.close(h, &err);
     }},
    {"names made, given, moved and read", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.link("link", "stage");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, target;
       out.push_back(said(d.make_named("fresh", &h, &err)));
       out.push_back(identity(w, "fresh"));
       // The file already has the name "fresh" when it is given another. Whether such a file can
       // take a second name, and what is told if not, is what the two disks are compared on.
       out.push_back(said(d.give_name(h, "second", &err)));
       out.push_back(said(d.give_name(h, "stage", &err)));
       d.close(h, &err);
       out.push_back(seen(d, "fresh") + ", " + seen(d, "second"));
       out.push_back(said(d.rename_to_new("second", "moved", &err)));
       out.push_back(seen(d, "second") + ", " + seen(d, "moved"));
       out.push_back(said(d.rename_to_new("gone", "new", &err)) + ": " + err);
       // The target's directory does not exist, while in the next line it is the source that is
       // missing. The two may be told by the same words, but they are different paths through the
       // disk.
       out.push_back(said(d.rename("moved", "nowhere/moved", &err), err));
       out.push_back(said(d.rename("gone", "moved", &err), err));
       out.push_back(said(d.read_link("stage", &target, &err), err));
       out.push_back(said(d.read_link("gone", &target, &err), err));
     }},
    {"a new file in a directory whose access list new files take", needs::anyone,
     [](world& w) {
       w.directory("team", 0755);
       w.file("team/stage", "old stage\n", 0644);
       w.default_access_list("team", "user:1002:rwx");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle stage = 0, h = 0;
       std::string err;
       disk::facts stage_facts, dir;
       d.open("team/stage", disk::access::read, &stage, &err);
       d.look_open(stage, &stage_facts, &err);
       d.look("team", &dir, &err);
       out.push_back(said(d.make_unnamed("team", 0600, &h, &err)));
       // The name is given before the identity is copied, so the file can be looked at twice:
       // first with what the directory's default list gave it, then with what
       // give_stage_identity() made of that.
       out.push_back(said(d.give_name(h, "team/new", &err)));
       out.push_back(identity(w, "team/new"));
       out.push_back(said(give_stage_identity(d, stage, stage_facts, h, dir, &err), err));
       out.push_back(identity(w, "team/new"));
       d.close(h, &err);
       d.close(stage, &err);
     }},
    {"a stage's identity copied", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0660);
       w.access_list("stage", "user:1002:rw");
       w.attribute("stage", "user.note", "a note");
       w.record("stage", "the save's record");
       w.file("program", "old stage\n", 04750);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       std::string err, bytes;
       disk::facts dir;
       d.look(".", &dir, &err);
       out.push_back(identity(w, "stage"));
       // The two files differ in what there is to copy: "stage" has an access list, an attribute
       // and a record, "program" only permission bits, among them the set-user-id bit.
       for (const char* from : {"stage", "program"}) {
         disk::handle stage = 0, h = 0;
         disk::facts stage_facts;
         d.open(from, disk::access::read, &stage, &err);
         d.look_open(stage, &stage_facts, &err);
         // Made as a save makes it: with the stage's permission bits.
         d.make_unnamed(".", stage_facts.mode & 07777, &h, &err);
         out.push_back(said(give_stage_identity(d, stage, stage_facts, h, dir, &err), err));
         const std::string copy = std::string(from) + ".copy";
         d.give_name(h, copy, &err);
         out.push_back(identity(w, copy));
         out.push_back(attributes_seen(d, h));
         // The record belongs to the save that wrote it and not to the file's identity, so whether
         // it came along is asked separately from the attributes.
         out.push_back(said(d.read_record(h, &bytes, &err)));
         d.close(h, &err);
         d.close(stage, &err);
       }
     }},
    {"a stage's identity copied to a file made with a name", needs::anyone,
     [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle stage = 0, h = 0;
       std::string err;
       disk::facts stage_facts, dir;
       d.look(".", &dir, &err);
       d.open("stage", disk::access::read, &stage, &err);
       d.look_open(stage, &stage_facts, &err);
       // As a save makes one where the system makes no unnamed files.
       out.push_back(said(d.make_named("stage.new", &h, &err)));
       // make_named() is given no mode, unlike make_unnamed() in the row before, so the bits of
       // the copy depend on this call alone.
       out.push_back(said(give_stage_identity(d, stage, stage_facts, h, dir, &err), err));
       out.push_back(identity(w, "stage.new"));
       d.close(h, &err);
       d.close(stage, &err);
     }},
    {"the rights to read a stage copied", needs::anyone,
     [](world& w) {
       w.file("shared", "old stage\n", 0664);
       w.access_list("shared", "user:1002:rw,group:1003:r");
       w.file("plain", "old stage\n", 0640);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       out.push_back(identity(w, "shared"));
       for (const char* from : {"shared", "plain"}) {
         disk::handle stage = 0, h = 0;
         std::string err;
         disk::facts stage_facts;
         d.open(from, disk::access::read, &stage, &err);
         d.look_open(stage, &stage_facts, &err);
         // Starts closed to all but the owner. Whatever rights others have in the line told below
         // were given by give_copy_rights() and were not there from the start.
         d.make_unnamed(".", 0600, &h, &err);
         out.push_back(said(give_copy_rights(d, stage, stage_facts, h, &err), err));
         const std::string copy = std::string(from) + ".copy";
         d.give_name(h, copy, &err);
         out.push_back(identity(w, copy));
         d.close(h, &err);
         d.close(stage, &err);
       }
     }},
    {"attributes listed, read, written and removed", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0640);
       w.access_list("stage", "user:1002:rw");
       w.attribute("stage", "user.note", "a note");
       w.record("stage", "the save's record");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, value;
       d.open("stage", disk::access::read_and_write, &h, &err);
       out.push_back(attributes_seen(d, h));
       out.push_back(said(d.read_attribute(h, "user.note", &value, &err)) + ": " + value);
       out.push_back(said(d.read_attribute(h, "user.gone", &value, &err)));
       out.push_back(said(d.write_attribute(h, "user.note", "another note", &err)));
       out.push_back(said(d.write_attribute(h, "user.more", "more", &err)));
       out.push_back(attributes_seen(d, h));
       out.push_back(said(d.remove_attribute(h, "user.more", &err), err));
       // The same attribute once more, now gone: the line compares the words for removing what is
       // not there.
       out.push_back(said(d.remove_attribute(h, "user.more", &err), err));
       // An access list sets the permission bits it stands for, and they it.
       const std::string list = access_list_bytes({{entry_tag::owner, 06, no_entry_id},
                                                   {entry_tag::group, 04, no_entry_id},
                                                   {entry_tag::user, 04, 1003},
                                                   {entry_tag::mask, 06, no_entry_id},
                                                   {entry_tag::other, 04, no_entry_id}});
       // With a mask in the list, Linux shows the mask as the file's group bits, not the owning
       // group's entry. Here the mask is 06 and the group 04, so the mode reads 0664 and not 0644.
       out.push_back(said(d.write_attribute(h, d.can().access_list, list, &err)) + ": " + err);
       out.push_back(identity(w, "stage"));
       out.push_back(said(d.set_mode(h, 0600, &err), err));
       out.push_back(identity(w, "stage"));
       out.push_back(said(d.read_attribute(h, d.can().access_list, &value, &err)));
       std::vector<access_entry> entries;
       parse_access_list(value, &entries);
       // Setting the mode to 0600 works the other way round: the group bits, 0, go to the mask and
       // the others' 0 to their entry. The owning group keeps its 04 and user 1003 its 04, but the
       // empty mask leaves them no rights.
       out.push_back(entries == std::vector<access_entry>{{entry_tag::owner, 06, no_entry_id},
                                                          {entry_tag::user, 04, 1003},
                                                          {entry_tag::group, 04, no_entry_id},
                                                          {entry_tag::mask, 0, no_entry_id},
                                                          {entry_tag::other, 0, no_entry_id}}
                         ? "the list follows the bits"
                         : "the list stays");
       // One that says no more than the bits is not kept.
       out.push_back(said(d.write_attribute(h, d.can().access_list,
                                            access_list_bytes(entries_of_mode(0644)), &err)));
       out.push_back(identity(w, "stage") + "; " + attributes_seen(d, h));
       out.push_back(said(d.write_attribute(h, d.can().access_list, "not a list", &err)) + ": " +
                     err);
       // no_id for both asks for no change of owner or group. Even that is a call the system may
       // answer in its own way.
       out.push_back(said(d.set_owner(h, disk::no_id, disk::no_id, &err), err));
       d.close(h, &err);
     }},
    {"permission bits and groups set", needs::a_user,
     [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       // Through a file open to read: neither needs it open to write.
       d.open("stage", disk::access::read, &h, &err);
       out.push_back(said(d.set_mode(h, 0640, &err), err));
       out.push_back(identity(w, "stage"));
       out.push_back(said(d.set_mode(h, 02750, &err), err));
       out.push_back(identity(w, "stage"));
       // On Linux a chown takes the set-user-id and set-group-id bits off an executable file. The
       // group asked for is the one the file has, so in the line after it only the mode can
       // change.
       out.push_back(said(d.set_owner(h, disk::no_id, w.group_id(group_is::mine), &err), err));
       out.push_back(identity(w, "stage"));
       out.push_back(said(d.set_mode(h, 04755, &err), err));
       out.push_back(said(d.set_owner(h, disk::no_id, w.group_id(group_is::mine), &err), err));
       out.push_back(identity(w, "stage"));
       // The program is not a member of this group and is not root, so it may not give the file to
       // it. The look that follows shows whether the refused call changed anything.
       out.push_back(said(d.set_owner(h, disk::no_id, foreign_group, &err), err));
       out.push_back(identity(w, "stage"));
       d.close(h, &err);
     }},
    {"another user's file, and one in a group the program is not in", needs::root_then_a_user,
     [](world& w) {
       w.file("theirs", "old stage\n", 0644);
       w.give("theirs", user_is::another, group_is::mine);
       w.file("foreign", "old stage\n", 0644);
       w.give("foreign", user_is::me, group_is::foreign);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       std::string err;
       disk::facts dir;
       d.look(".", &dir, &err);
       out.push_back(identity(w, "theirs") + "; " + identity(w, "foreign"));
       for (const char* from : {"theirs", "foreign"}) {
         disk::handle stage = 0, h = 0;
         disk::facts stage_facts;
         d.open(from, disk::access::read, &stage, &err);
         d.look_open(stage, &stage_facts, &err);
         d.make_unnamed(".", stage_facts.mode & 07777, &h, &err);
         // Both helpers run on the same new file, one after the other, so the identity told below
         // is the result of the two together. The program may not give a file to another user, nor
         // to a group it is not in, and must cope with both.
         out.push_back(said(give_stage_identity(d, stage, stage_facts, h, dir, &err), err));
         out.push_back(said(give_copy_rights(d, stage, stage_facts, h, &err), err));
         const std::string copy = std::string(from) + ".copy";
         d.give_name(h, copy, &err);
         out.push_back(identity(w, copy));
         out.push_back(said(d.set_owner(h, disk::no_id, foreign_group, &err), err));
         d.close(h, &err);
         d.close(stage, &err);
       }
       // Only the owner changes a file's permission bits or its group.
       disk::handle theirs = 0;
       d.open("theirs", disk::access::read, &theirs, &err);
       out.push_back(said(d.set_mode(theirs, 0600, &err), err));
       out.push_back(said(d.set_owner(theirs, disk::no_id, w.group_id(group_is::mine), &err), err));
       out.push_back(identity(w, "theirs"));
       d.close(theirs, &err);
     }},
    {"a group the program is in beside its own", needs::root_then_a_user,
     [](world& w) {
       // Has to be in the set-up: the process takes its groups once, when it becomes the row's
       // user, right after this.
       w.join();
       w.file("stage", "old stage\n", 0640);
       w.give("stage", user_is::me, group_is::joined);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle stage = 0, h = 0, copy = 0;
       std::string err;
       disk::facts stage_facts, dir;
       d.look(".", &dir, &err);
       d.open("stage", disk::access::read, &stage, &err);
       d.look_open(stage, &stage_facts, &err);
       out.push_back(d.in_group(w.group_id(group_is::joined)) ? "in it" : "not in it");
       d.make_unnamed(".", 0640, &h, &err);
       out.push_back(said(give_stage_identity(d, stage, stage_facts, h, dir, &err), err));
       d.give_name(h, "stage.copy", &err);
       out.push_back(identity(w, "stage.copy"));
       d.make_unnamed(".", 0600, &copy, &err);
       out.push_back(said(give_copy_rights(d, stage, stage_facts, copy, &err), err));
       d.give_name(copy, "stage.read", &err);
       out.push_back(identity(w, "stage.read"));
       out.push_back(said(d.set_owner(copy, disk::no_id, w.group_id(group_is::mine), &err), err));
       // A user may move its own file between groups it belongs to without being root. The file
       // goes to the program's own group in the line before and back to the joined one here.
       out.push_back(said(d.set_owner(copy, disk::no_id, w.group_id(group_is::joined), &err), err));
       out.push_back(identity(w, "stage.read"));
       for (disk::handle one : {stage, h, copy}) d.close(one, &err);
     }},
    {"names removed and directories flushed", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.link("link", "stage");
       w.directory("dir", 0755);
       w.file("plain", "", 0644);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       // Opened before the names go, because the handle is the only way to the file afterwards.
       d.open("stage", disk::access::read, &h, &err);
       out.push_back(said(d.remove("link", &err), err));
       out.push_back(seen(d, "link") + ", " + seen(d, "stage"));
       out.push_back(said(d.remove("stage", &err), err));
       disk::facts still;
       d.look_open(h, &still, &err);
       char bytes[64];
       std::size_t got = 0;
       d.read_at(h, 0, bytes, sizeof bytes, &got, &err);
       // On POSIX a file that is still open outlives its last name: the handle shows 0 names, and
       // the bytes can still be read, while a look at the path finds nothing.
       out.push_back(seen(d, "stage") + "; still open: " + std::to_string(still.names) +
                     " names, " + std::string(bytes, got));
       out.push_back(said(d.remove("stage", &err), err));
       out.push_back(said(d.remove("dir", &err), err));
       out.push_back(said(d.sync_directory(".", &err), err));
       out.push_back(said(d.sync_directory("gone", &err), err));
       // Asked for a regular file, not a directory. With the missing path above and the working
       // directory before it, this covers three kinds of answer from one call.
       out.push_back(said(d.sync_directory("plain", &err), err));
       out.push_back(said(d.sync_file_system(h, &err), err));
       d.close(h, &err);
     }},
    {"a directory that may be written, not read", needs::a_user,
     [](world& w) {
       // Mode 0333 lets names be made and files inside be opened, but not listed. The set-up can
       // still make the file in it, as that takes only writing and entering.
       w.directory("drop", 0333);
       w.file("drop/stage", "old stage\n", 0644);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::vector<std::string> names;
       bool complete = false;
       std::string err;
       out.push_back(said(d.list("drop", "", 100, &names, &complete, &err), err));
       out.push_back(d.may("drop", disk::use::make_names, &err) ? "may" : "may not: " + err);
       out.push_back(said(d.open("drop/stage", disk::access::write, &h, &err)));
       // Flushing a directory on POSIX means opening it to read first, which this mode refuses.
       // The file inside can still be opened, and the next line flushes the whole file system
       // through its handle.
       out.push_back(said(d.sync_directory("drop", &err), err));
       out.push_back(said(d.sync_file_system(h, &err), err));
       d.close(h, &err);
     }},
    {"the lock, the program's own", needs::anyone,
     [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       // Asks from outside the program after a step, as the program's own calls cannot tell
       // whether others see its lock. Being told "taken" and really holding the lock are two
       // different things.
       auto elsewhere = [&] {
         out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       };
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
       out.push_back(said(d.try_shared_lock(writing, &holder, &err)) + ": " + err);
       out.push_back(said(d.try_shared_lock(reading, &holder, &err)));
       elsewhere();
       // The program already has a read lock through the other handle. POSIX locks belong to the
       // process, so its own read lock does not stand in its way and is turned into a write lock.
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       out.push_back(d.mark_waiting(writing, true) ? "marked" : "no mark kept");
       out.push_back(d.others_waiting(writing) ? "others wait" : "no one seen waiting");
       out.push_back(said(d.unlock(writing, &err), err));
       elsewhere();
       out.push_back(d.kept_open("stage") ? "kept open" : "not kept open");
       // Closing any of the program's files of it lets go of its lock.
       d.close(reading, &err);
       // `writing` is still open at this point, and on POSIX that does not help: a process loses
       // its locks on a file when it closes any handle of it.
       elsewhere();
       d.open("stage", disk::access::read, &reading, &err);
       out.push_back(said(d.wait_shared_lock(reading, &err), err));
       elsewhere();
       out.push_back(said(d.wait_lock(writing, &err), err));
       elsewhere();
       d.close(writing, &err);
       elsewhere();
       d.close(reading, &err);
     }},
    {"the lock, held by another program", needs::anyone,
     [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
       w.lock_elsewhere("stage", false);
       out.push_back(said_holder(d, d.try_lock(writing, &holder, &err), holder));
       // Emptied between the two tries, so that the second line is not told from what the first
       // one filled in.
       holder = disk::holder{};
       out.push_back(said_holder(d, d.try_shared_lock(reading, &holder, &err), holder));
       out.push_back(d.mark_waiting(writing, true) ? "marked" : "no mark kept");
       out.push_back(d.others_waiting(writing) ? "others wait" : "no one seen waiting");
       out.push_back(d.kept_open("stage") ? "kept open" : "not kept open");
       w.let_go_elsewhere("stage", false);
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(writing, &err);
       // Waits, until the other program lets go.
       d.open("stage", disk::access::write, &writing, &err);
       w.lock_elsewhere("stage", false);
       // Arranged before the wait, since the call below does not return until the lock is free.
       // The real holder lets go from a thread after a moment, the memory disk's when the wait
       // meets it.
       w.let_go_elsewhere("stage", true);
       out.push_back(said(d.wait_lock(writing, &err), err));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(writing, &err);
       d.close(reading, &err);
       d.open("stage", disk::access::read, &reading, &err);
       w.lock_elsewhere("stage", false);
       w.let_go_elsewhere("stage", true);
       out.push_back(said(d.wait_shared_lock(reading, &err), err));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(reading, &err);
     }},
    {"the lock, read by another program", needs::anyone,
     [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
       w.lock_elsewhere("stage", true);
       out.push_back(said_holder(d, d.try_lock(writing, &holder, &err), holder));
       // Read locks stand side by side, so this is taken where the write lock just before was
       // refused, and the wait on the next line has nothing to wait for.
       out.push_back(said(d.try_shared_lock(reading, &holder, &err)));
       out.push_back(said(d.wait_shared_lock(reading, &err), err));
       w.let_go_elsewhere("stage", true);
       // The program holds a read lock of its own here, which as the same process's does not block
       // it. Only the other program's read lock is waited for.
       out.push_back(said(d.wait_lock(writing, &err), err));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(writing, &err);
       d.close(reading, &err);
     }},
    {"a new file held as a save's own, and tried", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.link("link", "stage");
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle made = 0, reading = 0;
       std::string err;
       auto tried = [&](const std::string& path) {
         disk::facts opened, named;
         // Only a failure adds `err` to the line, and it must then be this call's: text left by an
         // earlier call would be compared by mistake.
         err.clear();
         const disk::own_lock l = d.probe_own_lock(path, &opened, &err);
         const char* words[] = {"free", "held", "missing", "failed"};
         std::string text = path + ": " + words[static_cast<int>(l)];
         if (l == disk::own_lock::failed) text += ": " + err;
         // The probe opens the file by its path, and the path is then looked at again. Comparing
         // the two shows whether the answer is about the file that has the name, which matters for
         // a link, where the name and the file it leads to are different things.
         if (l == disk::own_lock::free || l == disk::own_lock::held)
           text += d.look(path, &named, &err) && same_file(opened, named) ? ", the file named"
                                                                          : ", another file";
         out.push_back(text);
       };
       out.push_back(said(d.make_named("new", &made, &err)));
       out.push_back(said(d.hold_as_own(made, true, &err), err));
       tried("new");
       tried("stage");
       tried("link");
       tried("gone");
       // Another handle of it, closed, lets go of nothing.
       d.open("new", disk::access::read, &reading, &err);
       d.close(reading, &err);
       // This is where the hold differs from the lock in the rows above: there, closing any handle
       // of the file lets go, here the hold stays with the handle it was taken through.
       tried("new");
       out.push_back(said(d.hold_as_own(made, false, &err), err));
       tried("new");
       out.push_back(said(d.hold_as_own(made, true, &err), err));
       d.close(made, &err);
       tried("new");
       d.open("stage", disk::access::read, &reading, &err);
       // The handle is open only to read, and the file is not one the program just made. Whether a
       // hold is given then is compared too.
       out.push_back(said(d.hold_as_own(reading, true, &err), err));
       d.close(reading, &err);
     }},
    {"a file the program may not read, tried", needs::a_user,
     [](world& w) { w.file("secret", "not mine to read\n", 0200); },
     [](world& w, std::vector<std::string>& out) {
       disk::facts opened;
       std::string err;
       // Testing a file's hold means opening it, which mode 0200 refuses for reading. The answer
       // must be a failure with its reason, or the row tells "tried".
       const disk::own_lock l = w.on().probe_own_lock("secret", &opened, &err);
       out.push_back(l == disk::own_lock::failed ? "failed: " + err : "tried");
     }},
    {"an immutable file", needs::root,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.immutable("stage");
       w.file("other", "new stage\n", 0644);
     },
     [](world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, bytes;
       disk::facts f;
       d.look("stage", &f, &err);
       // Both flags are told, so a disk that mixes up immutable and append-only shows it here.
       out.push_back(std::string(f.immutable ? "immutable" : "changeable") +
                     (f.append_only ? ", append-only" : ""));
       out.push_back(d.may("stage", disk::use::write, &err) ? "may" : "may not: " + err);
       out.push_back(said(d.open("stage", disk::access::append, &h, &err)) + ": " + err);
       // An immutable file can still be read; the flag refuses changes only. The handle from this
       // open serves the read of the record below.
       out.push_back(said(d.open("stage", disk::access::read, &h, &err)));
       out.push_back(said(d.read_record(h, &bytes, &err)));
       d.close(h, &err);
       out.push_back(said(d.remove("stage", &err), err));
       out.push_back(said(d.rename("stage", "moved", &err), err));
       out.push_back(said(d.rename("other", "stage", &err), err));
       out.push_back(said(d.rename_to_new("stage", "moved", &err)) + ": " + err);
       out.push_back(seen(d, "stage") + ", " + seen(d, "other"));
     }},
};

// Rows that need a plain user are not among these: someone who is not root runs them as they are.
bool needs_root(const disk_row& row) {
  return row.who == needs::root || row.who == needs::root_then_a_user;
}

runner runner_for(const disk_row& row) {
  constexpr uid_t nobody = 65534;
  constexpr gid_t nobody_group = 65534;
  const bool as_a_user = row.who == needs::a_user || row.who == needs::root_then_a_user;
  // A change of user is needed only when the tests run as root and the row wants someone who is
  // not. In all other cases the row runs as the user who started the tests, who could not change
  // to another anyway.
  if (as_a_user && ::geteuid() == 0) return {nobody, nobody_group, true};
  return {::geteuid(), ::getegid(), false};
}

// The row's directory: made in /tmp, where the row's user reaches it
// wherever the tests run from, and given to that user. It goes with
// everything in it, attributes taken off first.
struct row_directory {
  // Empty if the directory could not be made or handed over. The caller has to look before using
  // it, and the destructor then removes nothing.
  fs::path dir;
  explicit row_directory(const runner& who) {
    // An array and not a pointer to a literal, because mkdtemp() writes the name it chose over the
    // X's.
    char name[] = "/tmp/disk-table-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    dir = name;
    // mkdtemp() makes the directory with mode 0700, which would keep others out, so it is opened
    // to be read and entered. If that or the change of owner fails, the directory is removed again
    // at once.
    if (::chmod(name, 0755) != 0 || (who.switches && ::chown(name, who.user, who.group) != 0)) {
      ::rmdir(name);
      dir.clear();
    }
  }
  // Each directory is opened to its owner before it is gone into.
  ~row_directory() {
    if (dir.empty()) return;
    // Two error codes, so that a step that fails on one file, such as a refused chmod, does not
    // end the walk. Only an error of the walk itself does.
    std::error_code step, ignored;
    for (fs::recursive_directory_iterator one(dir, step), end; !step && one != end;
         one.increment(step)) {
      // Changing permissions follows links, so a link would change the file it leads to, or fail
      // if it leads nowhere.
      if (one->is_symlink(ignored)) continue;
      // Done while the walk stands on the entry, before increment() goes into it. A directory of
      // mode 0333 could not be listed otherwise, and the files in it would stay. For an immutable
      // file this is refused, which does no harm, as the flag comes off next and removal needs
      // only that.
      fs::permissions(one->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      if (one->is_regular_file(ignored))
        set_flag(one->path(), FS_APPEND_FL | FS_IMMUTABLE_FL, false);
    }
    fs::remove_all(dir, ignored);
  }
  // A copy would remove the same directory a second time, perhaps while the other is still in use.
  row_directory(const row_directory&) = delete;
  row_directory& operator=(const row_directory&) = delete;
};

// Becomes the row's user, in its group alone, or with the group it joins.
bool become(const runner& who, bool joined) {
  const gid_t more = static_cast<gid_t>(joined_group);
  // The order matters: setuid() comes last because afterwards the process no longer has the right
  // to change its groups. With a count of 0, setgroups() ignores the pointer and drops the extra
  // groups root had.
  return ::setgroups(joined ? 1 : 0, &more) == 0 && ::setgid(who.group) == 0 &&
         ::setuid(who.user) == 0;
}

// What `row` tells on the real disk, in the process this runs in.
std::vector<std::string> told_in_this_process(const disk_row& row, const runner& who,
                                              const fs::path& dir) {
  // The rows use relative paths such as "stage". The working directory, like the umask and the
  // user below, belongs to the whole process, so this may run only in a child made for one row.
  if (::chdir(dir.c_str()) != 0) return {"cannot enter the row's directory"};
  // The memory disk's umask.
  ::umask(memory_disk::umask_bits);
  std::vector<std::string> told;
  real_world real(who);
  // Set up first, while the process is still root where it started as root, and only then become
  // the row's user. The other way round, owners and file flags could not be set.
  row.make(real);
  if (who.switches && !become(who, real.joined)) return {"cannot become the row's user"};
  row.run(real, told);
  // Ends the locks still held for the row before its result goes back. Holders already handed to a
  // thread are not in the map; the destructor waits for those.
  real.holders.clear();
  // Put behind the row's own lines. A set-up that worked adds nothing, so the result is then just
  // what the row told.
  told.insert(told.end(), real.faults.begin(), real.faults.end());
  return told;
}

// What `row` tells on the real disk: run in a process of its own, as the
// row's user, in a directory of its own.
std::vector<std::string> on_the_real_disk(const disk_row& row) {
  // The parent makes the directory and removes it again when `place` goes out of scope, after the
  // child has ended. It is still who it was, so it can remove what the row's user left behind.
  const runner who = runner_for(row);
  const row_directory place(who);
  if (place.dir.empty()) return {"no directory for the row"};
  int through[2];
  if (::pipe(through) != 0) return {"no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(through[0]);
    std::string text;
    // Each line is closed by a line end, which the parent splits at; that is why line ends inside
    // a line are replaced first.
    for (const std::string& line : one_line_each(told_in_this_process(row, who, place.dir)))
      text += line + '\n';
    if (::write(through[1], text.data(), text.size()) < 0) std::_Exit(3);
    // _Exit() runs no destructors and no exit handlers. The child has a copy of `place`, whose
    // destructor would remove the directory, and of googletest's state, whose report is the
    // parent's to write.
    std::_Exit(0);
  }
  ::close(through[1]);
  std::string text;
  char chunk[4096];
  // Reads until the end, which comes only when no process has the pipe's write end open any more;
  // the parent therefore closed its own copy above. A signal or an error also ends the loop.
  for (ssize_t n; (n = ::read(through[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(through[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Waiting comes after reading: a child with more to tell than the pipe holds stops in write()
  // until someone reads, and a parent already waiting for it would never do so.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the row's process failed";
  std::vector<std::string> told;
  // Takes what stands before each line end, so an empty line the row told stays an empty line.
  // Anything after the last line end is left out.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    told.push_back(text.substr(at, end - at));
  return told;
}

std::vector<std::string> on_the_memory_disk(const disk_row& row) {
  // Runs in the test's own process and needs no user or directory, as the memory world keeps all
  // of that inside itself. The lines get the same treatment as the real ones.
  memory_world memory;
  row.make(memory);
  std::vector<std::string> told;
  row.run(memory, told);
  return one_line_each(told);
}

class DiskTable : public testing::TestWithParam<disk_row> {};

// The memory disk tells what the real one tells, for every row.
TEST_P(DiskTable, TheMemoryDiskFollowsTheRealOne) {
  const disk_row& row = GetParam();
  // Without root such a set-up cannot be made, and the row would differ for that reason alone. It
  // is skipped and not passed, so the report shows that it was not compared.
  if (needs_root(row) && ::geteuid() != 0)
    GTEST_SKIP() << "needs root, to set up "
                 << (row.who == needs::root ? "a file attribute only root may set"
                                            : "files of other users or groups");
  EXPECT_EQ(on_the_memory_disk(row), on_the_real_disk(row));
}

INSTANTIATE_TEST_SUITE_P(Rows, DiskTable, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<disk_row>& info) {
                           return test_name(info.param.name);
                         });

#endif

#ifdef _WIN32

namespace fs = std::filesystem;

// -- The table of cases both disks run, on Windows ------------------------

// A place for a Windows row: the same paths, made with the system's calls
// for the real disk, put on the memory disk. Windows has no user ids and no
// permission bits beyond read-only (0400) or not (0600), and its locks are
// the handle's: another program is a second handle of the file.
//
// Where the memory disk keeps POSIX's ways on Windows, which the save's own
// tests are written for, the rows ask nothing: rights judged by permission
// bits and Linux's access list (its abilities say so), so set_mode() keeps
// bits the Windows disk shows as 0600; a lock's holder named; attributes
// of any name kept. And list() counts the "." and ".." Windows lists
// among the names it reads.
struct windows_world {
  virtual ~windows_world() = default;
  virtual disk& on() = 0;

  // -- Set-up, before the row's operations --
  // `mode` 0600, or 0400 for a read-only file.
  virtual void file(const std::string& path, const std::string& bytes, unsigned mode) = 0;
  // No mode is given, unlike in the POSIX world, because Windows keeps no permission bits that a
  // row could ask for.
  virtual void directory(const std::string& path) = 0;
  // The memory disk keeps records where the volume the real rows run on
  // keeps named streams, and none where not (Wine's volumes).
  virtual void records_as_the_volume() = 0;

  // -- Another program, during the operations --
  virtual void lock_elsewhere(const std::string& path, bool shared) = 0;
  // A row calls this before the waiting call, as the wait would otherwise never return. With
  // `later` false the lock is gone when this returns.
  virtual void let_go_elsewhere(const std::string& path, bool later) = 0;
  virtual bool lock_free_elsewhere(const std::string& path) = 0;
  // It marks that it waits for the lock of the file at `path`.
  virtual void wait_elsewhere(const std::string& path) = 0;
  // It holds the file at `path` open, sharing nothing.
  virtual void keep_open_elsewhere(const std::string& path) = 0;
};

// Where the rows' directories are made: the volume both disks stand for.
fs::path row_place() { return fs::temp_directory_path(); }

bool volume_keeps_streams() {
  // GetVolumeInformationW() wants the root of a volume with its backslash, such as C:\, which is
  // what root_path() gives. If the call fails the volume counts as one without streams.
  std::wstring root = row_place().root_path().wstring();
  DWORD flags = 0;
  return GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_NAMED_STREAMS) != 0;
}

struct memory_windows_world : windows_world {
  static constexpr int for_ever = 1000;
  memory_disk d;
  // Windows has no files without a name, so the memory disk is told to refuse them. With that
  // make_unnamed() can give the same answer on both sides.
  memory_windows_world() { d.make_no_unnamed_files(); }
  disk& on() override { return d; }
  void file(const std::string& path, const std::string& bytes, unsigned mode) override {
    d.put_file(path, bytes, mode);
  }
  // A folder shows its owner's bits, and the bit that lets it be gone into.
  void directory(const std::string& path) override { d.put_directory(path, 0700); }
  void records_as_the_volume() override {
    // The real side needs no such step, since its volume decides by itself. Without this the row
    // about records would fail on a volume without named streams, where only the memory disk would
    // keep them.
    if (!volume_keeps_streams()) d.keep_no_records();
  }
  void lock_elsewhere(const std::string& path, bool shared) override {
    if (shared)
      d.hold_read_lock_elsewhere(path, for_ever);
    else
      d.hold_lock_elsewhere(path, for_ever);
  }
  // Let go of later, it is let go of once the program waits for it.
  void let_go_elsewhere(const std::string& path, bool later) override {
    if (later) return;
    d.hold_lock_elsewhere(path, 0);
    d.hold_read_lock_elsewhere(path, 0);
  }
  bool lock_free_elsewhere(const std::string&) override { return !d.holds_a_lock(); }
  void wait_elsewhere(const std::string& path) override { d.wait_elsewhere(path, for_ever); }
  void keep_open_elsewhere(const std::string& path) override {
    // The memory disk has no handle that shares nothing; a lease held by another program stands in
    // its place here.
    d.hold_lease_elsewhere(path, for_ever);
  }
};

// The real disk, in the row's own directory, the working directory of the
// row's process; another program's handles are a second real disk's.
struct real_windows_world : windows_world {
  real_disk d;
  // On Windows a lock belongs to the handle, so a second disk object in the same process conflicts
  // with the first as another program would. No further process is needed.
  real_disk elsewhere;
  // Handles that stand for another program's, by path. A handle that only marks a wait is kept
  // under the path with " waiting" added, so it does not displace the one that holds the lock.
  std::map<std::string, disk::handle> held;
  std::vector<std::thread> letting_go;
  std::vector<HANDLE> kept;
  std::vector<std::string> faults;

  ~real_windows_world() override {
    // The threads come first because they still use `elsewhere` to close their handles. After them
    // the remaining handles are closed, so that nothing keeps the row's files open when its
    // directory is removed.
    for (std::thread& one : letting_go) one.join();
    std::string err;
    for (auto& one : held) elsewhere.close(one.second, &err);
    for (HANDLE h : kept) CloseHandle(h);
  }
  disk& on() override { return d; }
  void check(bool done, const std::string& what) {
    if (!done) faults.push_back("set-up: " + what + ": error " + std::to_string(GetLastError()));
  }
  void file(const std::string& path, const std::string& bytes, unsigned mode) override {
    std::ofstream(path, std::ios::binary) << bytes;
    // Only 0400 sets anything, as a new file on Windows can already be written. The attribute is
    // set after the stream above has closed, because a read-only file cannot be opened to write.
    if (mode == 0400)
      check(SetFileAttributesW(fs::path(path).c_str(), FILE_ATTRIBUTE_READONLY) != 0,
            "read-only " + path);
  }
  void directory(const std::string& path) override {
    check(CreateDirectoryW(fs::path(path).c_str(), nullptr) != 0, "folder " + path);
  }
  void records_as_the_volume() override {}
  // A handle of its own, open to write, with the lock taken.
  void lock_elsewhere(const std::string& path, bool shared) override {
    disk::handle h = 0;
    std::string err;
    disk::holder holder;
    const bool opened =
        elsewhere.open(path, disk::access::read_and_write, &h, &err) == disk::opened::done;
    const bool locked =
        opened && (shared ? elsewhere.try_shared_lock(h, &holder, &err)
                          : elsewhere.try_lock(h, &holder, &err)) == disk::locked::taken;
    if (!locked) faults.push_back("another program could not lock " + path + ": " + err);
    // Kept even if the lock was not taken, so that the handle gets closed at the end. The failed
    // lock itself is told through `faults`.
    if (opened) held[path] = h;
  }
  void let_go_elsewhere(const std::string& path, bool later) override {
    auto found = held.find(path);
    if (found == held.end()) return;
    const disk::handle h = found->second;
    // Taken out of the map before it is closed. That leaves the path free for another
    // lock_elsewhere(), and keeps the destructor from closing the handle a second time.
    held.erase(found);
    if (!later) {
      std::string err;
      elsewhere.close(h, &err);
      return;
    }
    // Closing the handle is what lets go of the lock. The thread takes the handle by value,
    // because the map's entry is gone by now, and `this` stays valid because the destructor waits
    // for the thread.
    letting_go.emplace_back([this, h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string err;
      elsewhere.close(h, &err);
    });
  }
  bool lock_free_elsewhere(const std::string& path) override {
    real_disk other;
    disk::handle h = 0;
    std::string err;
    disk::holder holder;
    // A file that cannot be opened counts as not free, since another program could not take its
    // lock either.
    if (other.open(path, disk::access::read_and_write, &h, &err) != disk::opened::done)
      return false;
    // The try is for the lock itself and not a read lock, so a read lock held by the program also
    // makes the answer "no". If it is taken, closing the handle gives it back at once.
    const bool free = other.try_lock(h, &holder, &err) == disk::locked::taken;
    other.close(h, &err);
    return free;
  }
  void wait_elsewhere(const std::string& path) override {
    disk::handle h = 0;
    std::string err;
    const bool opened = elsewhere.open(path, disk::access::read, &h, &err) == disk::opened::done;
    if (!opened || !elsewhere.mark_waiting(h, true))
      faults.push_back("another program could not mark " + path);
    // The handle stays open because the mark is made through it; it is closed with the others at
    // the end of the row.
    if (opened) held[path + " waiting"] = h;
  }
  void keep_open_elsewhere(const std::string& path) override {
    // The 0 is the share mode: while this handle is open, Windows refuses any other open of the
    // file for reading, writing or deleting.
    HANDLE h = CreateFileW(fs::path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    check(h != INVALID_HANDLE_VALUE, "held open " + path);
    if (h != INVALID_HANDLE_VALUE) kept.push_back(h);
  }
};

struct windows_row {
  const char* name;
  std::function<void(windows_world&)> make;
  std::function<void(windows_world&, std::vector<std::string>&)> run;
};

void PrintTo(const windows_row& row, std::ostream* os) { *os << row.name; }

// What a call that can fail told, without the system's words for why: the
// real disk gives Windows' (FormatMessage's), the memory disk POSIX's, and
// the save only passes them on.
std::string told(bool done, const std::string& err) {
  if (done) return "done";
  // The words themselves are not compared, but whether there are any is. A call that fails on one
  // disk without giving a reason makes the lines differ.
  return err.empty() ? "failed, saying nothing" : "failed";
}
std::string told_may(disk& d, const std::string& path, disk::use how) {
  std::string err;
  return d.may(path, how, &err) ? "may" : "may not";
}
// A directory's names stored: Windows stores them without being asked
// (unsupported), the memory disk when asked; the save takes both alike.
std::string told_stored(disk::flushed f) {
  // Only a real failure is told apart. The other answers fall together, or the rows would differ
  // on a point that changes nothing for the caller.
  return f == disk::flushed::done || f == disk::flushed::unsupported ? "stored" : "not stored";
}

// The permission bits a look at `path` finds, and what it is.
std::string mode_seen(disk& d, const std::string& path) {
  disk::facts f;
  std::string err;
  if (!d.look(path, &f, &err)) return "look failed";
  // A file that can be written, holding "old stage\n", gives "regular 10 bytes, 1 names, 0600";
  // the read-only one ends in 0400.
  return seen(d, path) + ", " + octal(f.mode);
}

// The names in `dir` that begin with `prefix`, sorted, but for the "." and
// ".." Windows lists too (the save's prefixes never match them), in an
// order of its own.
std::string listed(disk& d, const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  bool complete = false;
  std::string err;
  if (!d.list(dir, prefix, 100, &names, &complete, &err)) return "list failed";
  std::sort(names.begin(), names.end());
  // The limit of 100 is far above what a row makes, so "some:" means that the listing stopped
  // early for another reason.
  std::string text = complete ? "all:" : "some:";
  for (const std::string& one : names)
    if (one != "." && one != "..") text += " " + one;
  return text;
}

// The attribute bits "windows.attributes" holds (four bytes, low first),
// in hexadecimal, less the archive bit, which Windows sets on a file as it
// changes, whatever was written, and which decides nothing in a save.
std::string attribute_bits_seen(const std::string& value) {
  constexpr unsigned archive = 0x20;
  if (value.size() != 4) return "not four bytes";
  unsigned bits = 0;
  // Starts at the last byte, as the lowest is stored first: the bytes 2 0 0 0 give 00000002. If
  // Windows has added the archive bit, the value is 0x22, and taking 0x20 off gives the same text.
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(value[i]);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", bits & ~archive);
  return text;
}

// Kept apart from the POSIX rows because these go through another world and leave out the system's
// error texts. The same rule holds: no expected answers, only two disks that must tell the same.
const windows_row windows_rows[] = {
    {"a new file held as a save's own, and tried",
     [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle made = 0, reading = 0;
       std::string err;
       auto tried = [&](const std::string& path) {
         disk::facts opened, named;
         // The error's text is left out here, since the two disks word it differently. The state,
         // and whether the probe met the file that has the name, are compared.
         const disk::own_lock l = d.probe_own_lock(path, &opened, &err);
         const char* words[] = {"free", "held", "missing", "failed"};
         std::string text = path + ": " + words[static_cast<int>(l)];
         if (l == disk::own_lock::free || l == disk::own_lock::held)
           text += d.look(path, &named, &err) && same_file(opened, named) ? ", the file named"
                                                                          : ", another file";
         out.push_back(text);
       };
       out.push_back(said(d.make_named("new", &made, &err)));
       out.push_back(told(d.hold_as_own(made, true, &err), err));
       tried("new");
       tried("stage");
       tried("gone");
       // Another handle of it, closed, lets go of nothing.
       d.open("new", disk::access::read, &reading, &err);
       d.close(reading, &err);
       tried("new");
       out.push_back(told(d.hold_as_own(made, false, &err), err));
       tried("new");
       out.push_back(told(d.hold_as_own(made, true, &err), err));
       d.close(made, &err);
       tried("new");
     }},
    {"missing", [](windows_world&) {},
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.open("stage", disk::access::read, &h, &err)));
       out.push_back(told_may(d, "stage", disk::use::write));
     }},
    {"regular", [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(mode_seen(d, "stage"));
       out.push_back(told_may(d, "stage", disk::use::read_and_write));
       out.push_back(told_may(d, ".", disk::use::make_names));
       out.push_back(listed(d, ".", "sta"));
       out.push_back(said(d.open("stage", disk::access::read_and_write, &h, &err)));
       disk::facts opened, named;
       d.look_open(h, &opened, &err);
       d.look("stage", &named, &err);
       out.push_back(same_file(opened, named) ? "same file" : "another file");
       char bytes[64];
       std::size_t got = 0;
       d.read_at(h, 4, bytes, sizeof bytes, &got, &err);
       out.push_back(std::string(bytes, got));
       // Offset 100 lies far beyond the 10 bytes of the file. Only the count is told, as the
       // buffer still holds what the read before put there.
       d.read_at(h, 100, bytes, sizeof bytes, &got, &err);
       out.push_back("past the end: " + std::to_string(got));
       out.push_back(told(d.write_at(h, 0, "new", &err), err));
       out.push_back(told(d.truncate(h, 6, &err) && d.sync(h, &err), err));
       out.push_back(told(d.close(h, &err), err));
       out.push_back(seen(d, "stage"));
       d.open("stage", disk::access::append, &h, &err);
       out.push_back(told(d.append(h, "+added", &err), err));
       // Before this the file is "new st+added". If the cut to 3 bytes works, " stage" then
       // follows "new" and the last read gives "new stage"; an addition that went to the old end
       // instead would show up there.
       out.push_back(told(d.truncate(h, 3, &err), err));
       out.push_back(told(d.append(h, " stage", &err), err));
       d.close(h, &err);
       out.push_back(said(d.open("stage", disk::access::read, &h, &err)));
       d.read_at(h, 0, bytes, sizeof bytes, &got, &err);
       out.push_back(std::string(bytes, got));
       d.close(h, &err);
     }},
    {"a read-only file", [](windows_world& w) { w.file("stage", "old stage\n", 0400); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(mode_seen(d, "stage"));
       out.push_back(told_may(d, "stage", disk::use::read));
       out.push_back(told_may(d, "stage", disk::use::write));
       out.push_back(said(d.open("stage", disk::access::write, &h, &err)));
       out.push_back(said(d.open("stage", disk::access::read, &h, &err)));
       d.close(h, &err);
     }},
    {"a folder", [](windows_world& w) { w.directory("dir"); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "dir"));
       // The program's own words, on both.
       out.push_back(said(d.open("dir", disk::access::write, &h, &err)) + ": " + err);
       out.push_back(listed(d, "dir", ""));
       out.push_back(told_stored(d.sync_directory("dir", &err)));
       out.push_back(told(d.remove("dir", &err), err));
       out.push_back(seen(d, "dir"));
     }},
    {"a new file, named where a name is free", [](windows_world& w) { w.file("taken", "", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       // Told on both sides as what a system without unnamed files answers; the memory disk was
       // set up for that. The rest of the row therefore makes its file with a name.
       out.push_back(said(d.make_unnamed(".", 0600, &h, &err)));
       out.push_back(said(d.make_named("taken", &h, &err)));
       out.push_back(said(d.make_named("stage", &h, &err)));
       out.push_back(told(d.write_at(h, 0, "new stage\n", &err) && d.sync(h, &err), err));
       out.push_back(said(d.give_name(h, "other", &err)));
       out.push_back(told(d.set_owner(h, disk::no_id, disk::no_id, &err), err));
       out.push_back(told(d.set_mode(h, 0600, &err), err));
       out.push_back(told(d.close(h, &err), err));
       out.push_back(mode_seen(d, "stage"));
       out.push_back(said(d.rename_to_new("stage", "taken", &err)));
       out.push_back(told(d.rename("stage", "gone", &err), err));
       // If the rename before has moved "stage" to "gone", this one has no source any more.
       // "taken" must then still be the empty file it was, which the look after it tells.
       out.push_back(told(d.rename("stage", "taken", &err), err));
       out.push_back(seen(d, "taken") + ", " + seen(d, "stage"));
       // Now the target is free, so this is the case in which rename_to_new() has nothing in its
       // way, after the taken name further up.
       out.push_back(said(d.rename_to_new("taken", "stage", &err)));
       out.push_back(told_stored(d.sync_directory(".", &err)));
       out.push_back(told(d.remove("stage", &err), err));
       out.push_back(told(d.remove("stage", &err), err));
       out.push_back(seen(d, "stage"));
     }},
    {"a record",
     [](windows_world& w) {
       w.file("stage", "old stage\n", 0600);
       w.records_as_the_volume();
     },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err, bytes;
       d.open("stage", disk::access::append, &h, &err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       out.push_back(said(d.write_record(h, "one record", &err)));
       out.push_back(said(d.write_record(h, "another", &err)));
       out.push_back(said(d.read_record(h, &bytes, &err)) + ": " + bytes);
       out.push_back(d.remove_record(h, &err) ? "removed" : "not removed");
       out.push_back(said(d.read_record(h, &bytes, &err)));
       d.close(h, &err);
     }},
    {"the lock, the program's own", [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       disk::holder holder;
       auto elsewhere = [&] {
         out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       };
       // One handle does for the whole first part: on Windows the lock is the handle's, so there
       // is no second one of the program's that could affect it.
       d.open("stage", disk::access::write, &h, &err);
       out.push_back(said(d.try_lock(h, &holder, &err)));
       elsewhere();
       out.push_back(d.others_waiting(h) ? "others wait" : "no one seen waiting");
       // Asked before and after this mark, so the row shows that others_waiting() changes because
       // of the other program and does not always give one answer.
       w.wait_elsewhere("stage");
       out.push_back(d.others_waiting(h) ? "others wait" : "no one seen waiting");
       out.push_back(told(d.unlock(h, &err), err));
       elsewhere();
       out.push_back(d.kept_open("stage") ? "kept open" : "not kept open");
       out.push_back(told(d.wait_lock(h, &err), err));
       elsewhere();
       // Closing the handle lets go of its lock.
       d.close(h, &err);
       elsewhere();
       d.open("stage", disk::access::read, &h, &err);
       out.push_back(said(d.try_shared_lock(h, &holder, &err)));
       elsewhere();
       // Marked through a handle open only to read, and then unmarked before the lock is let go,
       // so that no mark is left for the steps that follow.
       out.push_back(d.mark_waiting(h, true) ? "marked" : "no mark kept");
       out.push_back(d.mark_waiting(h, false) ? "unmarked" : "mark kept");
       out.push_back(told(d.unlock(h, &err), err));
       out.push_back(told(d.wait_shared_lock(h, &err), err));
       elsewhere();
       d.close(h, &err);
       elsewhere();
     }},
    {"the lock, each handle's own", [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       auto elsewhere = [&] {
         out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       };
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::read_and_write, &writing, &err);
       // A read lock through one handle keeps the lock from the other, not
       // a read lock.
       out.push_back(said(d.try_shared_lock(reading, &holder, &err)));
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       out.push_back(said(d.try_shared_lock(writing, &holder, &err)));
       // Gives up the read lock this handle has just taken. If it stayed, the handle would meet
       // its own lock at the next try and the answer would no longer be about the other handle.
       out.push_back(told(d.unlock(writing, &err), err));
       // Closing the other handle leaves this one its lock.
       d.close(reading, &err);
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       d.open("stage", disk::access::read, &reading, &err);
       out.push_back(said(d.try_shared_lock(reading, &holder, &err)));
       // The handle is open only to read while the other one holds the lock, so this try and the
       // one before show that neither kind of lock can be had beside it.
       out.push_back(said(d.try_lock(reading, &holder, &err)));
       d.close(reading, &err);
       elsewhere();
       out.push_back(told(d.unlock(writing, &err), err));
       elsewhere();
       d.close(writing, &err);
     }},
    {"the lock, held by another program",
     [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
       w.lock_elsewhere("stage", false);
       // Windows names no holder: only what the tries told is compared.
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       out.push_back(said(d.try_shared_lock(reading, &holder, &err)));
       out.push_back(d.mark_waiting(writing, true) ? "marked" : "no mark kept");
       out.push_back(d.mark_waiting(writing, false) ? "unmarked" : "mark kept");
       out.push_back(d.kept_open("stage") ? "kept open" : "not kept open");
       w.let_go_elsewhere("stage", false);
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(writing, &err);
       // Waits, until the other program lets go.
       d.open("stage", disk::access::write, &writing, &err);
       w.lock_elsewhere("stage", false);
       // The handle is closed by a thread after a tenth of a second. It has to be arranged now, as
       // the wait below keeps this thread busy until then.
       w.let_go_elsewhere("stage", true);
       out.push_back(told(d.wait_lock(writing, &err), err));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(writing, &err);
       d.close(reading, &err);
       d.open("stage", disk::access::read, &reading, &err);
       w.lock_elsewhere("stage", false);
       w.let_go_elsewhere("stage", true);
       out.push_back(told(d.wait_shared_lock(reading, &err), err));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(reading, &err);
     }},
    {"the lock, read by another program",
     [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle reading = 0, writing = 0;
       std::string err;
       disk::holder holder;
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
       w.lock_elsewhere("stage", true);
       out.push_back(said(d.try_lock(writing, &holder, &err)));
       out.push_back(said(d.try_shared_lock(reading, &holder, &err)));
       // Needed before the wait below. The program's own read lock is held through another handle,
       // and on Windows it would block `writing` like a stranger's; the wait would never end. In
       // the POSIX row no such step is needed.
       out.push_back(told(d.unlock(reading, &err), err));
       w.let_go_elsewhere("stage", true);
       out.push_back(told(d.wait_lock(writing, &err), err));
       out.push_back(w.lock_free_elsewhere("stage") ? "free elsewhere" : "held, seen elsewhere");
       d.close(writing, &err);
       d.close(reading, &err);
     }},
    {"a file held open, sharing nothing",
     [](windows_world& w) {
       w.file("stage", "old stage\n", 0600);
       w.keep_open_elsewhere("stage");
     },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       // Asked first, before the opens that follow, and from a disk that has no handle of the file
       // itself, so the answer can only come from the other program's.
       out.push_back(d.kept_open("stage") ? "kept open" : "not kept open");
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.open("stage", disk::access::write, &h, &err)));
       out.push_back(said(d.open("stage", disk::access::append, &h, &err)));
     }},
    {"attributes, copied as a save copies them",
     [](windows_world& w) { w.file("stage", "old stage\n", 0600); },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0, copy = 0;
       std::string err, value;
       d.open("stage", disk::access::read_and_write, &h, &err);
       // The length is given because the value has zero bytes in it; without it the string would
       // end after the first byte. It is four bytes, low first, as attribute_bits_seen() reads
       // them.
       const std::string hidden("\2\0\0\0", 4);
       out.push_back(said(d.write_attribute(h, "windows.attributes", hidden, &err)));
       out.push_back(said(d.read_attribute(h, "windows.attributes", &value, &err)));
       out.push_back(attribute_bits_seen(value));
       out.push_back(told(d.remove_attribute(h, "windows.attributes", &err), err));
       // The real disk lists its access list too, which the memory disk
       // keeps as Linux's (its abilities): what is compared is that each
       // one listed is read and given to a new file, as the save gives them.
       d.make_named("copy", &copy, &err);
       std::vector<std::string> names;
       // Starts with how the listing went and is replaced by the first or a later attribute that
       // cannot be read or given; "done" remains only if all of them went over.
       std::string copied = told(d.list_attributes(h, &names, &err), err);
       for (const std::string& name : names) {
         if (d.read_attribute(h, name, &value, &err) != disk::attribute::found)
           copied = name + " not read";
         else if (d.write_attribute(copy, name, value, &err) != disk::set::done)
           copied = name + " not given";
       }
       out.push_back("copied: " + copied);
       // Emptied first, so that a read that fails is told as "not four bytes" and not with the
       // bits left from the last attribute copied.
       value.clear();
       out.push_back(said(d.read_attribute(copy, "windows.attributes", &value, &err)));
       out.push_back(attribute_bits_seen(value));
       d.close(copy, &err);
       d.close(h, &err);
     }},
    {"names removed, and a file held open",
     [](windows_world& w) {
       w.file("stage", "old stage\n", 0600);
       w.file("other", "new stage\n", 0600);
       w.file("held", "held\n", 0600);
       w.keep_open_elsewhere("held");
     },
     [](windows_world& w, std::vector<std::string>& out) {
       disk& d = w.on();
       disk::handle h = 0;
       std::string err;
       d.open("stage", disk::access::read, &h, &err);
       // The file is removed while the program still has it open. The read that follows goes
       // through that handle and shows whether the bytes can still be reached.
       out.push_back(told(d.remove("stage", &err), err));
       char bytes[64];
       std::size_t got = 0;
       d.read_at(h, 0, bytes, sizeof bytes, &got, &err);
       out.push_back("still open: " + std::string(bytes, got));
       out.push_back(told(d.sync_file_system(h, &err), err));
       d.close(h, &err);
       out.push_back(seen(d, "stage"));
       // "held" is open elsewhere without sharing, so neither replacing it here nor removing it in
       // the next line should be possible on Windows. The look at both names shows whether a
       // refused call left them as they were.
       out.push_back(told(d.rename("other", "held", &err), err));
       out.push_back(told(d.remove("held", &err), err));
       out.push_back(seen(d, "held") + ", " + seen(d, "other"));
       out.push_back(said(d.rename_to_new("other", "stage", &err)));
       out.push_back(told(d.remove("stage", &err), err));
       out.push_back(told_stored(d.sync_directory(".", &err)));
       out.push_back(seen(d, "stage") + ", " + seen(d, "other"));
     }},
};

// What `row` tells on the real disk, in the process this runs in, whose
// working directory is the row's.
std::vector<std::string> told_in_this_process(const windows_row& row) {
  std::vector<std::string> out;
  real_windows_world real;
  row.make(real);
  row.run(real, out);
  // Behind the row's own lines, as on POSIX: a set-up that failed makes the comparison fail and
  // names the step.
  out.insert(out.end(), real.faults.begin(), real.faults.end());
  return one_line_each(out);
}

// Where the row's process writes what it told, which makes it the row's
// process.
constexpr const char* told_to = "STAGE_DISK_TABLE_TOLD";

// The test program itself, as it was started.
fs::path this_program() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    // When the buffer is too small the call fills it and returns its full size, so only a smaller
    // number means that the whole path was read. Otherwise the buffer is doubled and the call made
    // again. A failed call returns 0 and gives an empty path.
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(2 * name.size());
  }
}

// A directory of the row's own, and the files its process writes beside it.
struct windows_row_directory {
  fs::path base;
  explicit windows_row_directory(const std::string& name) {
    std::error_code ignored;
    // The test's name keeps rows apart and the process number keeps two runs apart that share the
    // temporary directory. The name has slashes in it, so `base` lies several levels down and is
    // made with create_directories().
    base = row_place() / ("disk-table-" + name + "-" + std::to_string(GetCurrentProcessId()));
    // Process numbers are used again, so a directory left by an earlier run may be in the way; the
    // row must start in an empty one.
    fs::remove_all(base, ignored);
    fs::create_directories(base / "row", ignored);
  }
  ~windows_row_directory() {
    std::error_code ignored;
    // Windows will not delete a file marked read-only, so each entry's attributes are set back to
    // normal before the directory is removed.
    for (fs::recursive_directory_iterator one(base, ignored), end; !ignored && one != end;
         one.increment(ignored))
      SetFileAttributesW(one->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(base, ignored);
  }
  windows_row_directory(const windows_row_directory&) = delete;
  windows_row_directory& operator=(const windows_row_directory&) = delete;
};

// What `row` tells on the real disk: this test program started again in a
// process of its own, in the row's directory, to run this row alone there.
std::vector<std::string> on_the_real_windows_disk(const std::string& test) {
  const windows_row_directory place(test);
  const fs::path told_file = place.base / "told.txt";
  // In the order input, output, errors. The last two go to files beside the row's directory and
  // not into it, where they would turn up in the row's listings.
  const fs::path streams[3] = {{}, place.base / "out.txt", place.base / "err.txt"};
  // Set in this process because the child gets its environment as a copy when it starts.
  SetEnvironmentVariableW(fs::path(told_to).c_str(), told_file.c_str());
  int status = -1;
  {
    // The filter is this test's full name, so the child runs this one row and no other. Its
    // working directory is the row's, which is why the rows can use relative paths here too.
    windows_process child(this_program(), place.base / "row",
                          {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, streams);
    // Taken back as soon as the child has its copy. If it stayed, the next row in this process
    // would think itself the child, write its lines to a file and compare nothing.
    SetEnvironmentVariableW(fs::path(told_to).c_str(), nullptr);
    child.close_input();
    // A row that waits for a lock that never comes free would hang for good, so the child gets 60
    // seconds. `status` starts at -1 and not at 0, so success has to come from the child.
    status = child.wait_end(std::chrono::seconds(60));
  }
  // The child's own output is shown only if it failed, and has to be read before `place` removes
  // the files at the end of this function.
  EXPECT_EQ(status, 0) << "the row's process failed: " << read_file(streams[1])
                       << read_file(streams[2]);
  std::vector<std::string> out;
  std::ifstream in(told_file, std::ios::binary);
  // A child that ended before it wrote its file leaves nothing to read; the result is then empty
  // and the comparison fails as well.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> on_the_memory_windows_disk(const windows_row& row) {
  // The constructor has already taken away unnamed files; records are decided by the one row that
  // asks about them, in its set-up.
  memory_windows_world memory;
  row.make(memory);
  std::vector<std::string> out;
  row.run(memory, out);
  return one_line_each(out);
}

class WindowsDiskTable : public testing::TestWithParam<windows_row> {};

// The memory disk tells what the real one tells, for every row.
TEST_P(WindowsDiskTable, TheMemoryDiskFollowsTheRealOne) {
  const windows_row& row = GetParam();
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  // The full name as --gtest_filter wants it, with suite and row:
  // "Rows/WindowsDiskTable.TheMemoryDiskFollowsTheRealOne/ARecord" for the row "a record".
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  // The child's part: run the row on the real disk here, write down what it told and stop. The
  // return is essential, as going on to the comparison would start yet another process, and that
  // one another.
  if (const char* to = std::getenv(told_to)) {
    std::ofstream told(fs::path(to), std::ios::binary);
    for (const std::string& line : told_in_this_process(row)) told << line << '\n';
    // A failed open or write sets the stream's state, so this catches both. The test then fails in
    // the child, and the parent sees that in its exit status.
    ASSERT_TRUE(told.good()) << "what the row told could not be written";
    return;
  }
  EXPECT_EQ(on_the_memory_windows_disk(row), on_the_real_windows_disk(test));
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsDiskTable, testing::ValuesIn(windows_rows),
                         [](const testing::TestParamInfo<windows_row>& info) {
                           return test_name(info.param.name);
                         });

#endif

}  // namespace

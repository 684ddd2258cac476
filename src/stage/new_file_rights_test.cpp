/*
 * Checks the rights given to files made beside the stage, at two levels. The functions that only
 * compute entries, permission bits and list bytes are called directly, mostly over tables of
 * cases. give_stage_identity() and give_copy_rights() run over a memory_disk, where the fixture
 * has opened a stage and made a nameless file to receive its rights. Those tests then read the
 * disk's log for the calls made, and its files for the result.
 */
#include "stage/new_file_rights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/memory_disk.h"

namespace {

using entries = std::vector<access_entry>;

constexpr long long owner_id = 1000;  // the stage's owner
constexpr long long other_maker = 1001;
// Of the type an entry keeps its id in, where the ids above have the type of the disk's facts.
constexpr std::uint32_t writer = 1002, team = 1003;

// Only user() and named_group() take an id; the other four kinds name no one and carry
// no_entry_id.
access_entry owner(std::uint16_t bits) { return {entry_tag::owner, bits, no_entry_id}; }
access_entry group(std::uint16_t bits) { return {entry_tag::group, bits, no_entry_id}; }
access_entry other(std::uint16_t bits) { return {entry_tag::other, bits, no_entry_id}; }
access_entry mask(std::uint16_t bits) { return {entry_tag::mask, bits, no_entry_id}; }
access_entry user(std::uint32_t id, std::uint16_t bits) { return {entry_tag::user, bits, id}; }
access_entry named_group(std::uint32_t id, std::uint16_t bits) {
  return {entry_tag::named_group, bits, id};
}

// Sorted as the attribute keeps them, so that a table compares lists.
entries sorted(entries list) {
  // copy_readers() appends the entry for the stage's owner and then the mask at the end, so its
  // order is not the order of tags.
  std::sort(list.begin(), list.end(), [](const access_entry& a, const access_entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  return list;
}

// The copy of the old stage lets no one do more than read, and lets read
// everyone the stage lets read: its maker, who writes it, and the stage's
// owner, who may have to put it back.
TEST(CopyReaders, GiveEveryReaderOfTheStageTheRightToReadAndNoMore) {
  struct readers_case {
    const char* name;
    entries stage;  // its access list; none where empty
    // Counts only where `stage` is empty; otherwise the entries alone decide.
    unsigned mode;
    long long maker;
    // What is expected, in any order. For 0640 made by another writer, the group keeps 4 and the
    // owner's 6 includes reading, so user 1000 is added with 4; that named entry calls for a mask,
    // 4 | 4 = 4. For 0260 the owner's 2 has no read bit, so neither entry is added.
    entries copy;
  } cases[] = {
      {"no access list, made by the owner", {}, 0640, owner_id, {owner(6), group(4), other(0)}},
      {"no access list, execution and writes dropped",
       {},
       0775,
       owner_id,
       {owner(6), group(4), other(4)}},
      {"no access list, made by another writer",
       {},
       0640,
       other_maker,
       {owner(6), group(4), other(0), user(owner_id, 4), mask(4)}},
      {"named writers read only",
       {owner(6), user(writer, 6), group(4), named_group(team, 7), mask(7), other(0)},
       0670,
       owner_id,
       {owner(6), user(writer, 4), group(4), named_group(team, 4), mask(4), other(0)}},
      {"an entry naming the owner goes, the owner reads as the owner",
       {owner(6), user(owner_id, 6), group(0), mask(6), other(0)},
       0660,
       other_maker,
       {owner(6), group(0), other(0), user(owner_id, 4), mask(4)}},
      {"an entry naming the owner goes where the owner makes it",
       {owner(6), user(owner_id, 6), user(writer, 6), group(0), mask(6), other(0)},
       0660,
       owner_id,
       {owner(6), user(writer, 4), group(0), mask(4), other(0)}},
      {"an owner who may not read is not made a reader",
       {},
       0260,
       other_maker,
       {owner(6), group(4), other(0)}},
      {"the mask bounds the named entries and the group, not everyone else",
       {owner(6), group(0), named_group(team, 2), mask(2), other(4)},
       0624,
       owner_id,
       {owner(6), group(0), named_group(team, 0), mask(0), other(4)}},
      {"a writer who made the copy reads it as a named reader",
       {owner(6), user(other_maker, 6), group(0), mask(6), other(0)},
       0660,
       other_maker,
       {owner(6), user(other_maker, 4), group(0), other(0), user(owner_id, 4), mask(4)}},
  };
  for (const readers_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage's owner stays owner_id throughout; a maker equal to it needs no reader entry, as
    // the copy's own owner entry covers it.
    EXPECT_EQ(sorted(copy_readers(c.stage, c.mode, owner_id, c.maker)), sorted(c.copy));
  }
}

TEST(CopyReaders, WithoutAccessListsTheCopyIsReadAsTheStageIs) {
  EXPECT_EQ(copy_mode(0640), 0640u);
  // 0204 & 0444 leaves 0004, and the maker's 0600 makes it 0604: the stage's owner could not read,
  // but the copy's maker must.
  EXPECT_EQ(copy_mode(0204), 0604u);
  EXPECT_EQ(copy_mode(04755), 0644u) << "no execution, no set-id bits";
}

// Linux's form: version 2, then each entry's tag, bits and id, two, two
// and four bytes, low first.
TEST(AccessList, IsReadAndWrittenInLinuxsForm) {
  // The length is given because the bytes hold zeros, at the first of which the string would
  // otherwise end: 4 for the version and 5 entries of 8 make 44. The id ea 03, low byte first, is
  // 0x03ea, the writer's 1002.
  const std::string bytes(
      "\x02\0\0\0"
      "\x01\0\x06\0\xff\xff\xff\xff"
      "\x02\0\x06\0\xea\x03\0\0"
      "\x04\0\x04\0\xff\xff\xff\xff"
      "\x10\0\x06\0\xff\xff\xff\xff"
      "\x20\0\x00\0\xff\xff\xff\xff",
      44);
  const entries list = {owner(6), user(writer, 6), group(4), mask(6), other(0)};
  entries read;
  ASSERT_TRUE(parse_access_list(bytes, &read));
  EXPECT_EQ(read, list);
  EXPECT_EQ(access_list_bytes(list), bytes);
  // Callers may pass entries in any order, which copy_readers() relies on.
  EXPECT_EQ(access_list_bytes({other(0), mask(6), group(4), user(writer, 6), owner(6)}), bytes)
      << "sorted by tag and id";
}

TEST(AccessList, RoundTrips) {
  // The last list has a user and a group with the same id, 1003, which only their tags tell apart.
  const entries lists[] = {
      {},
      entries_of_mode(0640),
      {owner(7), user(writer, 5), user(team, 4), group(5), named_group(team, 1), mask(7), other(0)},
  };
  for (const entries& list : lists) {
    entries read;
    ASSERT_TRUE(parse_access_list(access_list_bytes(list), &read));
    EXPECT_EQ(read, sorted(list));
  }
}

TEST(AccessList, RefusesBytesNotInItsForm) {
  entries read;
  // In turn: no bytes, a version cut off after three, version 1, and an entry cut off after four
  // of its eight bytes.
  for (const std::string& bytes :
       {std::string(), std::string("\x02\0\0", 3), std::string("\x01\0\0\0", 4),
        std::string("\x02\0\0\0\x01\0\x06\0", 8)})
    EXPECT_FALSE(parse_access_list(bytes, &read)) << bytes.size() << " bytes";
}

// The decisions the disk no longer makes, made over the memory disk.
class NewFileRights : public ::testing::Test {
 protected:
  // The directory is set-group-ID, so give_owner() expects a new file to have the directory's
  // group. The facts are taken once here: a test that changes the directory must look at it again.
  void SetUp() override {
    disk.put_directory("dir", 02775);
    disk.put_file("dir/stage", "old stage\n", 0640);
    ASSERT_EQ(disk.open("dir/stage", disk::access::read, &stage, &err), disk::opened::done);
    ASSERT_TRUE(disk.look_open(stage, &stage_facts, &err));
    ASSERT_TRUE(disk.look("dir", &dir, &err));
    ASSERT_EQ(disk.make_unnamed("dir", 0640, &made, &err), disk::made::done);
  }
  // A count of 0 shows that a step was skipped, which the file's final state could not tell from a
  // call that changed nothing.
  int calls_of(const std::string& operation) const {
    return static_cast<int>(std::count(disk.log().begin(), disk.log().end(), operation));
  }
  memory_disk disk;
  std::string err;
  disk::handle stage = 0, made = 0;
  disk::facts stage_facts, dir;
};

// The stage and the new file start out alike, so each comparison in give_stage_identity() should
// end without a call that sets anything.
TEST_F(NewFileRights, ANewStageIsGivenOnlyWhatItWouldNotHave) {
  ASSERT_TRUE(give_stage_identity(disk, stage, stage_facts, made, dir, &err)) << err;
  EXPECT_EQ(calls_of("set_owner"), 0) << "its owner and group are the stage's already";
  EXPECT_EQ(calls_of("set_mode"), 0) << "its permission bits are the stage's already";
  EXPECT_EQ(calls_of("remove_attribute"), 0) << "it has no access list to take away";
}

TEST_F(NewFileRights, ANewStageGetsTheStagesGroupAndLosesTheDirectorysAccessList) {
  disk.join_group(1003);
  disk.give("dir", memory_disk::this_user, 1003);
  disk.put_default_access_list("dir", "user:1002:rwx");
  disk.put_attribute("dir/stage", "user.note", "a note");
  std::string ignored;
  // The file from SetUp() was made before the directory changed, so another is made to take up its
  // group and default access list. `dir` is read again because give_owner() works out the new
  // file's group from it; old facts would make the groups seem equal and leave the wrong one.
  disk.close(made, &ignored);
  ASSERT_TRUE(disk.look("dir", &dir, &err));
  ASSERT_EQ(disk.make_unnamed("dir", 0640, &made, &err), disk::made::done);
  // Named before its rights are given, so that at() can show it both before and after.
  ASSERT_EQ(disk.give_name(made, "dir/new", &err), disk::named::done);
  // This and the next check fix the starting point: without them the later ones could pass though
  // the directory had given nothing.
  ASSERT_EQ(disk.at("dir/new")->group, 1003) << "the directory's, which is set-group-ID";
  ASSERT_EQ(disk.at("dir/new")->access_list, "user:1002:rwx");
  ASSERT_TRUE(give_stage_identity(disk, stage, stage_facts, made, dir, &err)) << err;
  // The stage's group, which here has the same number as the user.
  EXPECT_EQ(disk.at("dir/new")->group, memory_disk::this_user);
  EXPECT_EQ(disk.at("dir/new")->access_list, "") << "the directory's access list is gone";
  EXPECT_EQ(disk.at("dir/new")->mode, 0640u);
  std::string note;
  EXPECT_EQ(disk.read_attribute(made, "user.note", &note, &err), disk::attribute::found);
  EXPECT_EQ(note, "a note");
}

TEST_F(NewFileRights, WithoutAccessListsTheCopyGetsPermissionBits) {
  if (!disk.can().permission_bits)
    GTEST_SKIP() << "where a file has no permission bits, its access list is copied whole";
  // Writing the access list now comes back `unsupported`, the one answer that sends
  // give_copy_rights() on to set_mode().
  disk.keep_no_records();
  ASSERT_TRUE(give_copy_rights(disk, stage, stage_facts, made, &err)) << err;
  ASSERT_EQ(disk.give_name(made, "dir/copy", &err), disk::named::done);
  EXPECT_EQ(disk.at("dir/copy")->mode, 0640u);
  // Unlike give_stage_identity(), this path sets the bits without comparing them first, so one
  // call is made though the file already has 0640.
  EXPECT_EQ(calls_of("set_mode"), 1);
}

TEST_F(NewFileRights, AStageWhoseAccessListCannotBeReadGivesNoCopy) {
  if (!disk.can().permission_bits)
    GTEST_SKIP() << "where a file has no permission bits, its access list is copied whole";
  // The attribute can be read, but parse_access_list() refuses its bytes, so give_copy_rights()
  // stops before it writes a list to the copy.
  disk.put_attribute("dir/stage", disk.can().access_list, "not a list");
  EXPECT_FALSE(give_copy_rights(disk, stage, stage_facts, made, &err));
  // The disk's read succeeded and left no reason, so the text is give_copy_rights()'s own.
  EXPECT_EQ(err, "Invalid argument");
}

}  // namespace

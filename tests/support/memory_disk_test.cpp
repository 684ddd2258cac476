#include "tests/support/memory_disk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// What the disks a power cut now may leave hold at `path` ("-" for nothing).
std::set<std::string> after_cut(const memory_disk& disk, const std::string& path) {
  std::set<std::string> found;
  for (const memory_disk& after : disk.after_power_cut())
    found.insert(after.file(path).value_or("-"));
  return found;
}

using found = std::set<std::string>;

class MemoryDisk : public ::testing::Test {
 protected:
  memory_disk on;
  std::string err;
  disk::handle file = 0;
  std::string temporary;
};

TEST_F(MemoryDisk, APowerCutKeepsOnlyWhatWasSynced) {
  ASSERT_TRUE(on.create_temporary("stage", &file, &temporary, &err));
  ASSERT_TRUE(on.write(file, "new", &err));
  EXPECT_EQ(after_cut(on, temporary), (found{"-", "", "new"})) << "name and bytes not stored";
  ASSERT_TRUE(on.sync_directory(".", &err));
  EXPECT_EQ(after_cut(on, temporary), (found{"", "new"})) << "the name stored, the bytes not";
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, temporary), (found{"new"}));
}

TEST_F(MemoryDisk, ARenameIsKeptOnceItsDirectoryIsSynced) {
  on.put_file("stage", "old");
  ASSERT_TRUE(on.create_temporary("stage", &file, &temporary, &err));
  ASSERT_TRUE(on.write(file, "new", &err));
  ASSERT_TRUE(on.sync(file, &err));
  ASSERT_TRUE(on.rename(temporary, "stage", &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{"old", "new"}));
  EXPECT_EQ(after_cut(on, temporary), (found{"-", "new"})) << "as after the create, or the rename";
  ASSERT_TRUE(on.sync_directory(".", &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{"new"}));
  EXPECT_EQ(after_cut(on, temporary), (found{"-"}));
}

TEST_F(MemoryDisk, AnAdditionIsTornOnlyAtTheEndOfABlock) {
  const std::string old(4000, 'o');
  const std::string added(5000, 'a');
  on.put_file("stage", old);
  std::uint64_t size = 0;
  ASSERT_TRUE(on.open_for_append("stage", disk::facts{}, nullptr, &file, &size, &err));
  ASSERT_TRUE(on.write(file, added, &err));
  const std::string all = old + added;
  EXPECT_EQ(after_cut(on, "stage"), (found{old, all.substr(0, memory_disk::block_size),
                                           all.substr(0, 2 * memory_disk::block_size), all}));
}

// A rewrite may reach the disk in part: the new bytes without the new
// length, or the new length without the new bytes; after a sync that
// failed, that stays so until one succeeds, even once the old bytes are
// written back.
TEST_F(MemoryDisk, ARewriteMayBeTornUntilASyncStoresIt) {
  on.put_file("stage", "old stage");
  const std::string old = "old stage";
  ASSERT_TRUE(
      on.open_existing("stage", disk::facts{}, disk::access::rewrite, nullptr, &file, &err));
  ASSERT_TRUE(on.overwrite(file, "new", disk::translation::none, &err));
  const found torn{"old stage", "new", "new stage", "old"};
  EXPECT_EQ(after_cut(on, "stage"), torn);
  on.fail("sync", "Input/output error");
  EXPECT_FALSE(on.sync(file, &err));
  ASSERT_TRUE(on.overwrite(file, old, disk::translation::none, &err));
  // "new" stored, at the length of the old bytes written back, not yet
  // stored themselves: the blocks not written hold zeros.
  found torn_then = torn;
  torn_then.insert(std::string("new\0\0\0\0\0\0", 9));
  EXPECT_EQ(after_cut(on, "stage"), torn_then);
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{"old stage"}));
}

TEST_F(MemoryDisk, ADirectoryWithoutWriteBitTakesNoNewNames) {
  on.put_directory(".", 0555);
  on.put_file("stage", "old");
  EXPECT_FALSE(on.check("stage", disk::need::create, &err));
  EXPECT_FALSE(on.create_temporary("stage", &file, &temporary, &err));
  EXPECT_EQ(err, "Permission denied");
  EXPECT_FALSE(on.remove("stage", &err));
  EXPECT_EQ(on.file("stage"), "old");
}

}  // namespace

#include "tests/support/memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "stage/real_disk.h"
#endif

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
};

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

TEST_F(MemoryDisk, ARenameIsKeptOnceItsDirectoryIsSynced) {
  on.put_file("stage", "old");
  on.put_file("other", "new");
  ASSERT_TRUE(on.rename("other", "stage", &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{"old", "new"}));
  ASSERT_EQ(on.sync_directory(".", &err), disk::flushed::done);
  EXPECT_EQ(after_cut(on, "stage"), (found{"new"}));
}

TEST_F(MemoryDisk, AnAdditionIsTornOnlyAtTheEndOfABlock) {
  const std::string old(memory_disk::block_size - 10, 'o');
  on.put_file("stage", old);
  ASSERT_EQ(on.open("stage", disk::access::append, &file, &err), disk::opened::done);
  ASSERT_TRUE(on.append(file, std::string(memory_disk::block_size, 'n'), &err));
  found expected{old, old + std::string(memory_disk::block_size, 'n'), old + std::string(10, 'n')};
  EXPECT_EQ(after_cut(on, "stage"), expected);
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{old + std::string(memory_disk::block_size, 'n')}));
}

TEST_F(MemoryDisk, ARewriteMayBeTornUntilASyncStoresIt) {
  const std::string old(2 * memory_disk::block_size, 'o');
  const std::string now(memory_disk::block_size + 1, 'n');
  on.put_file("stage", old);
  ASSERT_EQ(on.open("stage", disk::access::read_and_write, &file, &err), disk::opened::done);
  ASSERT_TRUE(on.write_at(file, 0, now, &err));
  ASSERT_TRUE(on.truncate(file, now.size(), &err));
  std::set<std::string> forms = after_cut(on, "stage");
  EXPECT_TRUE(forms.count(old) && forms.count(now)) << "the old and the new form";
  EXPECT_GT(forms.size(), 2u) << "and torn ones between";
  // A failed sync may have stored any of them.
  on.fail("sync", "Input/output error");
  EXPECT_FALSE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), forms);
  ASSERT_TRUE(on.sync(file, &err));
  EXPECT_EQ(after_cut(on, "stage"), (found{now}));
}

// A record set before a change of the bytes is found with any part of that
// change: metadata is stored in order, and ahead of the data it covers.
TEST_F(MemoryDisk, ARecordComesBeforeTheBytesItCovers) {
  on.put_file("stage", "old");
  ASSERT_EQ(on.open("stage", disk::access::append, &file, &err), disk::opened::done);
  ASSERT_EQ(on.write_record(file, "record", &err), disk::set::done);
  ASSERT_TRUE(on.append(file, std::string(2 * memory_disk::block_size, 'n'), &err));
  for (const memory_disk& after : on.after_power_cut()) {
    if (*after.file("stage") == "old") continue;
    EXPECT_EQ(after.at("stage")->record, std::optional<std::string>("record"))
        << "bytes of the addition without its record";
  }
}

TEST_F(MemoryDisk, ADirectoryWithoutWriteBitTakesNoNewNames) {
  on.put_directory("locked", 0555);
  EXPECT_EQ(on.make_unnamed("locked", 0644, &file, &err), disk::made::failed);
  EXPECT_EQ(err, "Permission denied");
  EXPECT_EQ(on.make_named("locked/x", &file, &err), disk::named::failed);
  EXPECT_FALSE(on.may("locked", disk::use::make_names, &err));
}

#ifndef _WIN32

namespace fs = std::filesystem;

// A place to set up and look at on both disks: the same paths, made with
// the system's calls for the real disk, and put on the memory disk.
struct world {
  virtual ~world() = default;
  virtual disk& on() = 0;
  virtual void file(const std::string& path, const std::string& bytes, unsigned mode) = 0;
  virtual void hard_link(const std::string& path, const std::string& existing) = 0;
  virtual void link(const std::string& path, const std::string& target) = 0;
  virtual void directory(const std::string& path, unsigned mode) = 0;
  virtual void fifo(const std::string& path) = 0;
  virtual void append_only(const std::string& path) = 0;
};

struct memory_world : world {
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
  void fifo(const std::string& path) override { d.put_other(path); }
  void append_only(const std::string& path) override { d.set_append_only(path); }
};

// The real disk, in a directory of its own that is the working directory
// while it lives.
struct real_world : world {
  fs::path dir;
  fs::path before = fs::current_path();
  real_disk d;
  real_world() {
    char name[] = "/tmp/disk-table-XXXXXX";
    dir = ::mkdtemp(name);
    fs::current_path(dir);
  }
  ~real_world() override {
    fs::current_path(before);
    std::error_code ignored;
    fs::permissions(dir, fs::perms::all, ignored);
    for (const auto& one : fs::recursive_directory_iterator(dir, ignored)) {
      fs::permissions(one.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      if (one.is_regular_file(ignored)) set_append_only(one.path(), false);
    }
    fs::remove_all(dir, ignored);
  }
  disk& on() override { return d; }
  void file(const std::string& path, const std::string& bytes, unsigned mode) override {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
  }
  void hard_link(const std::string& path, const std::string& existing) override {
    ASSERT_EQ(::link(existing.c_str(), path.c_str()), 0);
  }
  void link(const std::string& path, const std::string& target) override {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
  void directory(const std::string& path, unsigned mode) override {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
    ::chmod(path.c_str(), mode);
  }
  void fifo(const std::string& path) override { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }
  // As chattr +a does; taken off again before the directory goes.
  void append_only(const std::string& path) override { ASSERT_TRUE(set_append_only(path, true)); }
  static bool set_append_only(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
};

// One row: what is set up, the operations, and what each told, in words,
// which must be the same on both disks.
enum class needs {
  anyone,
  a_user,  // a permission that root is never refused
  root,    // a file attribute only root may set
};
struct disk_row {
  const char* name;
  needs who;
  std::function<void(world&)> make;
  std::function<void(disk&, std::vector<std::string>&)> run;
};

std::string said(disk::opened o) {
  const char* words[] = {"done", "missing", "link", "busy", "failed"};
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
  disk::facts f;
  std::string err;
  if (!d.look(path, &f, &err)) return "look failed: " + err;
  std::string text = said(f.what);
  if (f.what == disk::kind::regular)
    text += " " + std::to_string(f.size) + " bytes, " + std::to_string(f.names) + " names";
  return text;
}

const disk_row rows[] = {
    {"missing", needs::anyone, [](world&) {},
     [](disk& d, std::vector<std::string>& out) {
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "stage"));
       out.push_back(said(d.open("stage", disk::access::read, &h, &err)));
       out.push_back(d.may("stage", disk::use::write, &err) ? "may" : "may not: " + err);
     }},
    {"regular", needs::anyone, [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](disk& d, std::vector<std::string>& out) {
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
       d.read_at(h, 4, bytes, sizeof bytes, &got, &err);
       out.push_back(std::string(bytes, got));
       out.push_back(d.write_at(h, 0, "new", &err) ? "written" : err);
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
     [](disk& d, std::vector<std::string>& out) {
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
     [](disk& d, std::vector<std::string>& out) {
       disk::handle h = 0;
       std::string err;
       out.push_back(seen(d, "dir") + ", " + seen(d, "fifo"));
       out.push_back(said(d.open("dir", disk::access::write, &h, &err)) + ": " + err);
       out.push_back(said(d.open("fifo", disk::access::write, &h, &err)) + ": " + err);
     }},
    {"hard-linked", needs::anyone,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.hard_link("second", "stage");
     },
     [](disk& d, std::vector<std::string>& out) { out.push_back(seen(d, "stage")); }},
    {"a new file, named where a name is free", needs::anyone,
     [](world& w) { w.file("taken", "", 0644); },
     [](disk& d, std::vector<std::string>& out) {
       disk::handle h = 0;
       std::string err;
       out.push_back(said(d.make_unnamed(".", 0644, &h, &err)));
       out.push_back(d.write_at(h, 0, "new stage\n", &err) && d.sync(h, &err) ? "written" : err);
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
     [](disk& d, std::vector<std::string>& out) {
       disk::handle h = 0;
       std::string err, bytes;
       d.open("stage", disk::access::append, &h, &err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       out.push_back(said(d.write_record(h, "one record", &err)));
       out.push_back(said(d.write_record(h, "another", &err)));
       out.push_back(said(d.read_record(h, &bytes, &err)) + ": " + bytes);
       out.push_back(said(d.write_record(h, std::string(70000, 'r'), &err)));
       out.push_back(d.remove_record(h, &err) ? "removed" : err);
       out.push_back(d.remove_record(h, &err) ? "removed" : err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       d.close(h, &err);
     }},
    {"an append-only file", needs::root,
     [](world& w) {
       w.file("stage", "old stage\n", 0644);
       w.append_only("stage");
     },
     [](disk& d, std::vector<std::string>& out) {
       disk::handle h = 0;
       std::string err, bytes;
       out.push_back(said(d.open("stage", disk::access::append, &h, &err)));
       out.push_back(said(d.write_record(h, "one record", &err)) + ": " + err);
       out.push_back(d.append(h, "more\n", &err) ? "added" : err);
       out.push_back(d.truncate(h, 0, &err) ? "cut" : err);
       out.push_back(said(d.read_record(h, &bytes, &err)));
       d.close(h, &err);
       out.push_back(seen(d, "stage"));
     }},
    {"the lock", needs::anyone, [](world& w) { w.file("stage", "old stage\n", 0644); },
     [](disk& d, std::vector<std::string>& out) {
       disk::handle reading = 0, writing = 0;
       std::string err, holder;
       d.open("stage", disk::access::read, &reading, &err);
       d.open("stage", disk::access::write, &writing, &err);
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
     [](disk& d, std::vector<std::string>& out) {
       std::string err;
       disk::handle h = 0;
       out.push_back(d.may("read_only", disk::use::write, &err) ? "may" : "may not: " + err);
       out.push_back(d.may("private", disk::use::read_and_write, &err) ? "may" : "may not");
       out.push_back(d.may("private", disk::use::write, &err) ? "may" : "may not");
       out.push_back(d.may("closed", disk::use::make_names, &err) ? "may" : "may not: " + err);
       out.push_back(said(d.make_unnamed("closed", 0644, &h, &err)) + ": " + err);
       out.push_back(said(d.open("read_only", disk::access::write, &h, &err)) + ": " + err);
     }},
    {"a listing, bounded", needs::anyone,
     [](world& w) {
       for (const char* name : {".stage_1_1.new-abc123", ".stage_1_1.lock", "stage_1_1", "other"})
         w.file(name, "", 0644);
     },
     [](disk& d, std::vector<std::string>& out) {
       std::vector<std::string> names;
       bool complete = false;
       std::string err;
       d.list(".", ".stage_1_1.", 100, &names, &complete, &err);
       std::sort(names.begin(), names.end());
       for (const std::string& one : names) out.push_back(one);
       out.push_back(complete ? "complete" : "cut short");
       d.list(".", ".stage_1_1.", 1, &names, &complete, &err);
       out.push_back(complete ? "complete" : "cut short");
     }},
};

// What `row` tells on the real disk: run in a process of its own, as a user
// who is not root where the row needs one (root is refused nothing).
std::vector<std::string> on_the_real_disk(const disk_row& row) {
  int through[2];
  if (::pipe(through) != 0) return {"no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(through[0]);
    if (row.who == needs::a_user && ::geteuid() == 0) {
      constexpr gid_t nobody_group = 65534;
      constexpr uid_t nobody = 65534;
      if (::setgid(nobody_group) != 0 || ::setuid(nobody) != 0) std::_Exit(2);
    }
    std::vector<std::string> told;
    {
      real_world real;
      row.make(real);
      row.run(real.on(), told);
    }
    std::string text;
    // One line each: a line end within is sent as "\\n".
    for (const std::string& line : told) {
      for (char c : line) text += c == '\n' ? std::string("\\n") : std::string(1, c);
      text += '\n';
    }
    if (::write(through[1], text.data(), text.size()) < 0) std::_Exit(3);
    std::_Exit(0);
  }
  ::close(through[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(through[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(through[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the row's process failed";
  std::vector<std::string> told;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    told.push_back(text.substr(at, end - at));
  return told;
}

// The memory disk tells what the real one tells, for every row.
TEST(DiskTable, TheMemoryDiskFollowsTheRealOne) {
  for (const disk_row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.who == needs::root && ::geteuid() != 0) {
      std::printf("not compared without root: %s\n", row.name);
      continue;
    }
    const std::vector<std::string> real_told = on_the_real_disk(row);
    std::vector<std::string> memory_told;
    memory_world memory;
    row.make(memory);
    row.run(memory.on(), memory_told);
    for (std::string& line : memory_told)
      for (std::size_t at; (at = line.find('\n')) != std::string::npos;) line.replace(at, 1, "\\n");
    EXPECT_EQ(memory_told, real_told);
  }
}

#endif

}  // namespace

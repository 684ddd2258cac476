#include "stage/stage_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "stage/save_guard.h"
#include "stage/save_record.h"
#include "stage/stage_lock.h"
#include "stage/temporary_names.h"
#include "tests/support/memory_disk.h"
#include "tests/support/text_mode.h"

namespace {

const std::string old_stage = "# orvane\n# stage 1-1\n\nspeed: 100\n";
const std::string addition = "zones: nebula@ 700";
const std::string new_stage = "speed: 90\n";

enum class how { create, append };

bool open(stage_file& file, how h, std::string* err) {
  return h == how::create ? file.open_for_create(err) : file.open_for_append(err);
}

// What the memory disk holds besides `except` and the working directory:
// anything a save left behind shows here.
std::vector<std::string> paths_besides(const memory_disk& disk, const std::string& except) {
  std::vector<std::string> rest;
  for (const std::string& path : disk.paths())
    if (path != except && path != ".") rest.push_back(path);
  return rest;
}

// The record on the file at `path`, read as the next run reads it.
std::optional<save_record> record_at(const memory_disk& disk, const std::string& path) {
  std::optional<memory_disk::view> v = disk.at(path);
  if (!v || !v->record) return std::nullopt;
  save_record r;
  std::string why;
  if (!decode(*v->record, &r, &why)) return std::nullopt;
  return r;
}

// FNV-1a, 64 bits: the hash of 4.0's records.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// `value` in hex, as records give hashes.
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// The record `r` describes as 4.0 writes it, made here word by word rather
// than by encode(): version 1, and the hash of `old`, the old stage, FNV-1a.
std::string record_of_4_0(const save_record& r, std::string_view old) {
  std::ostringstream text;
  const bool addition = r.kind == save_record::change::addition;
  text << "1 "
       << (addition         ? 'a'
           : r.copy.empty() ? 'r'
                            : 'c')
       << ' ' << r.saver << ' ' << r.time << ' ' << r.old_size;
  if (!addition) text << ' ' << std::hex << fnv1a(old) << std::dec << ' ' << r.added.size();
  if (!r.copy.empty()) text << ' ' << r.copy << ' ' << r.copy_device << ' ' << r.copy_inode;
  text << '\n' << (!addition && r.copy.empty() ? old : "") << r.added;
  return text.str();
}

struct object_case {
  const char* name;
  std::function<void(memory_disk&)> make;     // what is there before the open
  std::optional<std::string> refused_create;  // the reason, when 'r' must be refused
  std::optional<std::string> refused_append;  // and 'o'
};

const std::string shared_hard_links =
    "the stage has other hard links, in a directory others may "
    "write";

// What a file system without records refuses, in the name the platform
// gives records.
#ifdef _WIN32
const std::string no_records =
    "this file system keeps no records of saves (alternate data streams), which a rewrite in "
    "place needs";
#else
const std::string no_records =
    "this file system keeps no records of saves (user extended attributes), which a rewrite "
    "in place needs";
#endif

// Why 'r' can neither replace nor rewrite in place a stage where no
// records are kept: its other hard links, or a directory that takes no new
// file.
const std::string linked_without_records =
    "the stage has other hard links, which a new file in its place would not have, and " +
    no_records;
const std::string no_new_file_here =
    "cannot create a file in '.': Permission denied; 'r' puts a new file in the stage's place, "
    "since no record of a rewrite in place can be kept here, and can save it once this user may "
    "create files there";

// Windows follows no symbolic link: a stage that is one is refused for
// that, whatever it leads to. POSIX systems refuse none for being a link.
#ifdef _WIN32
const std::optional<std::string> link_refusal = "a symbolic link, which is not followed on Windows";
#else
const std::optional<std::string> link_refusal;
#endif
// Why a stage reached through a link is refused: where links are followed,
// `followed`, what the file it leads to gives (nothing: it is not).
std::optional<std::string> through_a_link(const std::optional<std::string>& followed) {
  return link_refusal ? link_refusal : followed;
}

// The check at a dialogue's start refuses what cannot hold a stage, and
// changes nothing in any case.
TEST(StageFile, OpenChecksWithoutChangingAnything) {
  const std::string read_only_own =
      "Permission denied: it is yours (mode 0444) and its owner may not write it; you can run "
      "chmod u+w stage_1_1";
  const object_case cases[] = {
      {"no file", [](memory_disk&) {}, std::nullopt, std::nullopt},
      {"a regular file", [](memory_disk& d) { d.put_file("stage_1_1", old_stage); }, std::nullopt,
       std::nullopt},
      {"a directory", [](memory_disk& d) { d.put_directory("stage_1_1"); }, "Is a directory",
       "Is a directory"},
      {"a FIFO or device", [](memory_disk& d) { d.put_other("stage_1_1"); }, "Not a regular file",
       "Not a regular file"},
      {"a read-only file", [](memory_disk& d) { d.put_file("stage_1_1", old_stage, 0444); },
       read_only_own, read_only_own},
      {"a link to a file",
       [](memory_disk& d) {
         d.put_directory("levels");
         d.put_file("levels/one", old_stage);
         d.put_link("stage_1_1", "levels/one");
       },
       through_a_link(std::nullopt), through_a_link(std::nullopt)},
      {"a dangling link", [](memory_disk& d) { d.put_link("stage_1_1", "nowhere"); },
       through_a_link(std::nullopt), through_a_link(std::nullopt)},
      {"a link to a device",
       [](memory_disk& d) {
         d.put_other("/dev/full");
         d.put_link("stage_1_1", "/dev/full");
       },
       through_a_link("Not a regular file"), through_a_link("Not a regular file")},
      {"a link loop",
       [](memory_disk& d) {
         d.put_link("stage_1_1", "loop");
         d.put_link("loop", "stage_1_1");
       },
       through_a_link("Too many levels of symbolic links"),
       through_a_link("Too many levels of symbolic links")},
      {"a dangling link into a missing directory",
       [](memory_disk& d) { d.put_link("stage_1_1", "gone/stage"); },
       through_a_link("cannot create a file in 'gone': No such file or directory"),
       through_a_link("cannot create a file in 'gone': No such file or directory")},
      {"a stage that takes only additions",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage);
         d.set_append_only("stage_1_1");
       },
       "the stage takes only additions (append-only)", std::nullopt},
      {"an immutable stage",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage);
         d.set_immutable("stage_1_1");
       },
       "the stage may not be changed (immutable)", "the stage may not be changed (immutable)"},
      {"a hard-linked stage in a working directory the team writes",
       [](memory_disk& d) {
         d.put_directory(".", 0775);
         d.put_file("stage_1_1", old_stage, 0644, 2);
       },
       shared_hard_links, shared_hard_links},
      {"a link to a hard-linked stage in a directory the team writes",
       [](memory_disk& d) {
         d.put_directory("team", 0775);
         d.put_file("team/stage", old_stage, 0644, 2);
         d.put_link("stage_1_1", "team/stage");
       },
       through_a_link(shared_hard_links), through_a_link(shared_hard_links)},
      {"a link to a hard-linked stage in a sticky directory",
       [](memory_disk& d) {
         d.put_directory("tmp", 01777);
         d.put_file("tmp/stage", old_stage, 0644, 2);
         d.put_link("stage_1_1", "tmp/stage");
       },
       through_a_link(shared_hard_links), through_a_link(shared_hard_links)},
      {"a colleague's stage where no records are kept",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage, 0664);
         d.give("stage_1_1", memory_disk::someone_else, memory_disk::this_user);
         d.keep_no_records();
       },
       no_records, std::nullopt},
      {"a hard-linked stage where no records are kept",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage, 0644, 2);
         d.keep_no_records();
       },
       linked_without_records, std::nullopt},
      {"a stage in a directory that takes no new files, where no records are kept",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage);
         d.put_directory(".", 0555);
         d.keep_no_records();
       },
       no_new_file_here, std::nullopt},
      // Rewritten in place.
      {"a stage in a directory that takes no new files",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage);
         d.put_directory(".", 0555);
       },
       std::nullopt, std::nullopt},
  };
  for (const object_case& c : cases) {
    for (how h : {how::create, how::append}) {
      SCOPED_TRACE(std::string(c.name) + (h == how::create ? ", 'r'" : ", 'o'"));
      memory_disk disk;
      c.make(disk);
      const std::vector<std::string> before = disk.paths();
      stage_file file(disk, disk);
      std::string err;
      const std::optional<std::string>& refused =
          h == how::create ? c.refused_create : c.refused_append;
      EXPECT_EQ(open(file, h, &err), !refused);
      if (refused) {
        EXPECT_EQ(err, *refused);
      }
      EXPECT_EQ(disk.paths(), before);
      EXPECT_EQ(disk.open_files(), 0);
    }
  }
}

// A memory disk whose files have no permission bits of their own, only an
// access list, as Windows has: its mode tells only the read-only attribute.
class access_list_disk : public memory_disk {
 public:
  abilities can() const override {
    abilities a = memory_disk::can();
    a.permission_bits = false;
    return a;
  }
};

// A refusal for rights says, after the system's reason, whose the stage is,
// what its rights lack for this user, and what would help: over the rights
// a team meets, its owner's, its group's with and without write, everyone
// else's, an access list's entry and its mask, and the directory a new stage
// is made in. Where files have only an access list, it names that.
TEST(StageFile, ARefusalForRightsSaysWhatTheyLack) {
  constexpr long long team = 2000, crew = 3000;
  constexpr long long colleague = memory_disk::someone_else;
  // The stage, `mode`, the colleague's and the team's, where the test user
  // is in the team or not.
  auto teams = [](unsigned mode, bool member) {
    return [=](memory_disk& d) {
      d.put_file("stage_1_1", old_stage, mode);
      d.give("stage_1_1", colleague, team);
      if (member) d.join_group(team);
    };
  };
  auto with_list = [](const std::function<void(memory_disk&)>& make, const std::string& list) {
    return [=](memory_disk& d) {
      make(d);
      d.put_access_list("stage_1_1", list);
    };
  };
  const std::string denied = "Permission denied: ";
  const std::string not_in_team =
      denied +
      "it is colleague's, group 2000's (mode 0664), and you are not in its group; an "
      "administrator can add you to group 2000, which you then have from your next login";
  const std::string team_may_not =
      denied +
      "it is colleague's (mode 0644) and its group may not write it; its owner can run "
      "chmod g+w stage_1_1";
  struct rights_case {
    const char* name;
    std::function<void(memory_disk&)> make;
    std::optional<std::string> refused_create;  // 'r''s reason; nothing: it may save
    std::optional<std::string> refused_append;  // 'o''s
    bool access_list_only = false;              // files have no permission bits
  } cases[] = {
      {"its owner, who may not write it",
       [](memory_disk& d) { d.put_file("stage_1_1", old_stage, 0444); },
       denied + "it is yours (mode 0444) and its owner may not write it; you can run chmod u+w "
                "stage_1_1",
       denied + "it is yours (mode 0444) and its owner may not write it; you can run chmod u+w "
                "stage_1_1"},
      {"a member of its group, which may not write it", teams(0644, true), team_may_not,
       team_may_not},
      {"a member of its group, which may write it", teams(0664, true), std::nullopt, std::nullopt},
      {"not in its group, which may write it", teams(0664, false), not_in_team, not_in_team},
      {"not in its group, which may not write it either", teams(0644, false),
       denied + "it is colleague's, group 2000's (mode 0644), and you are not in its group, which "
                "may not write it either; its owner can run chmod g+w stage_1_1, and an "
                "administrator add you to group 2000",
       denied + "it is colleague's, group 2000's (mode 0644), and you are not in its group, which "
                "may not write it either; its owner can run chmod g+w stage_1_1, and an "
                "administrator add you to group 2000"},
      {"a member of its group, which may write but not read a stage only a rewrite can save",
       teams(0620, true),
       denied + "it is colleague's (mode 0620) and its group may not read it; its owner can run "
                "chmod g+r stage_1_1",
       std::nullopt},
      {"an access list's entry for this user, without write",
       with_list(teams(0664, false), "user:1000:r"),
       denied + "it is colleague's (mode 0664), and its access list's entry user:tester:r-- may "
                "not write it; its owner can run setfacl -m u:tester:rw stage_1_1",
       denied + "it is colleague's (mode 0664), and its access list's entry user:tester:r-- may "
                "not write it; its owner can run setfacl -m u:tester:rw stage_1_1"},
      {"an access list's entry for this user that its mask bounds",
       with_list(teams(0644, false), "user:1000:rw"),
       denied + "it is colleague's (mode 0644), and its access list's mask::r-- keeps its entry "
                "user:tester:rw- from letting you write it; its owner can run setfacl -m m::rw "
                "stage_1_1",
       denied + "it is colleague's (mode 0644), and its access list's mask::r-- keeps its entry "
                "user:tester:rw- from letting you write it; its owner can run setfacl -m m::rw "
                "stage_1_1"},
      {"an access list's entry for a group of this user's, without write",
       [=](memory_disk& d) {
         d.put_file("stage_1_1", old_stage, 0664);
         d.give("stage_1_1", colleague, crew);
         d.put_access_list("stage_1_1", "group:2000:r");
         d.join_group(team);
       },
       denied + "it is colleague's (mode 0664), and its access list's entry group:2000:r-- may "
                "not write it; its owner can run setfacl -m g:2000:rw stage_1_1",
       denied + "it is colleague's (mode 0664), and its access list's entry group:2000:r-- may "
                "not write it; its owner can run setfacl -m g:2000:rw stage_1_1"},
      {"an access list with no entry for this user or a group of theirs",
       with_list(teams(0664, false), "user:1002:rw"),
       denied + "it is colleague's, group 2000's (mode 0664), and neither you nor a group of "
                "yours has an entry in its access list; its owner can run setfacl -m u:tester:rw "
                "stage_1_1",
       denied + "it is colleague's, group 2000's (mode 0664), and neither you nor a group of "
                "yours has an entry in its access list; its owner can run setfacl -m u:tester:rw "
                "stage_1_1"},
      {"a directory whose group may not make files in it",
       [=](memory_disk& d) {
         d.put_directory(".", 0755);
         d.give(".", colleague, team);
         d.join_group(team);
       },
       "cannot create a file in '.': " + denied +
           "it is colleague's (mode 0755) and its group may not make files in it; its owner can "
           "run chmod g+w .",
       "cannot create a file in '.': " + denied +
           "it is colleague's (mode 0755) and its group may not make files in it; its owner can "
           "run chmod g+w ."},
      {"only an access list, and the read-only attribute set",
       [](memory_disk& d) { d.put_file("stage_1_1", old_stage, 0444); },
       denied + "it is read-only (its read-only attribute is set); its owner can run attrib -r "
                "stage_1_1",
       denied + "it is read-only (its read-only attribute is set); its owner can run attrib -r "
                "stage_1_1",
       true},
      {"only an access list, which keeps this user out",
       [](memory_disk& d) {
         d.put_file("stage_1_1", old_stage, 0600);
         d.give("stage_1_1", disk::no_id, disk::no_id);
       },
       denied + "its access list does not let you write it; its owner can run icacls stage_1_1 "
                "/grant %USERNAME%:M",
       denied + "its access list does not let you write it; its owner can run icacls stage_1_1 "
                "/grant %USERNAME%:M",
       true},
  };
  for (const rights_case& c : cases) {
    for (how h : {how::create, how::append}) {
      SCOPED_TRACE(std::string(c.name) + (h == how::create ? ", 'r'" : ", 'o'"));
      std::unique_ptr<memory_disk> disk = c.access_list_only ? std::make_unique<access_list_disk>()
                                                             : std::make_unique<memory_disk>();
      c.make(*disk);
      const std::vector<std::string> before = disk->paths();
      stage_file file(*disk, *disk);
      std::string err;
      const std::optional<std::string>& refused =
          h == how::create ? c.refused_create : c.refused_append;
      EXPECT_EQ(open(file, h, &err), !refused) << err;
      if (refused) {
        EXPECT_EQ(err, *refused);
      }
      EXPECT_EQ(disk->paths(), before);
      EXPECT_EQ(disk->open_files(), 0) << "a look at the access list left the stage open";
    }
  }
}

// One save: which open, over what, and what the file must hold once it is
// saved: what the save wrote as the platform writes text, after what was
// there before as it was.
struct save_case {
  const char* name;
  how h;
  std::function<void(memory_disk&)> make;  // the stage before the save
  std::optional<std::string> old;          // what it holds; nothing: no file
  std::string written;
  std::string saved;
};

// Longer than a record holds: kept in a copy beside the stage.
const std::string large_stage = old_stage + std::string(5000, '#') + "\n";

const save_case saves[] = {
    {"replace a stage", how::create, [](memory_disk& d) { d.put_file("stage_1_1", old_stage); },
     old_stage, new_stage, in_text_mode(new_stage)},
    {"make a new stage", how::create, [](memory_disk&) {}, std::nullopt, new_stage,
     in_text_mode(new_stage)},
    {"add to a stage", how::append, [](memory_disk& d) { d.put_file("stage_1_1", old_stage); },
     old_stage, addition, old_stage + in_text_mode(addition)},
    {"add to no file", how::append, [](memory_disk&) {}, std::nullopt, addition,
     in_text_mode(addition)},
    {"add nothing to no file", how::append, [](memory_disk&) {}, std::nullopt, "", ""},
    {"rewrite a stage that has another name", how::create,
     [](memory_disk& d) { d.put_file("stage_1_1", old_stage, 0644, 2); }, old_stage, new_stage,
     in_text_mode(new_stage)},
    {"rewrite a colleague's stage", how::create,
     [](memory_disk& d) {
       d.put_file("stage_1_1", old_stage, 0664);
       d.give("stage_1_1", memory_disk::someone_else, memory_disk::this_user);
     },
     old_stage, new_stage, in_text_mode(new_stage)},
    {"rewrite a stage in a directory that takes no new files", how::create,
     [](memory_disk& d) {
       d.put_file("stage_1_1", old_stage);
       d.put_directory(".", 0555);
     },
     old_stage, new_stage, in_text_mode(new_stage)},
    {"rewrite a large stage that has another name, through a copy", how::create,
     [](memory_disk& d) { d.put_file("stage_1_1", large_stage, 0644, 2); }, large_stage, new_stage,
     in_text_mode(new_stage)},
};

const save_case& replacing = saves[0];
const save_case& adding = saves[2];
const save_case& rewriting = saves[5];
const save_case& through_a_copy = saves[8];

// Runs the save of `c`, with `prepare` given the disk just before close().
save_result run_save(memory_disk& disk, const save_case& c, std::string* err,
                     const std::function<void(memory_disk&)>& prepare = {},
                     std::vector<std::string>* notes = nullptr) {
  c.make(disk);
  stage_file file(disk, disk, [notes](const std::string& note) {
    if (notes != nullptr) notes->push_back(note);
  });
  if (!open(file, c.h, err)) return save_result::unchanged;
  file.write_fragment(c.written);
  if (prepare) prepare(disk);
  return file.close(err);
}

// The next run on `disk`: what it finishes of a save cut short, and what it
// tells.
std::vector<std::string> next_run(memory_disk& disk) {
  stage_file next(disk, disk);
  return next.finish_cut_short_saves();
}

TEST(StageFile, SavesInOneGoAndLeavesNothingElse) {
  for (const save_case& c : saves) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    std::string err;
    std::vector<std::string> notes;
    EXPECT_EQ(run_save(disk, c, &err, {}, &notes), save_result::saved) << err;
    EXPECT_EQ(disk.file("stage_1_1"), c.saved);
    EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
    EXPECT_FALSE(disk.at("stage_1_1")->record) << "a record stayed on the stage";
    EXPECT_EQ(notes, std::vector<std::string>{});
    EXPECT_FALSE(disk.holds_a_lock());
    EXPECT_EQ(disk.open_files(), 0);
    EXPECT_TRUE(next_run(disk).empty());
  }
}

// Every operation of every save made to fail in turn: the stage is then the
// old one or the new one, never anything else; the result says which, and
// once the next run has finished what the save left, nothing is beside it.
TEST(StageFile, EveryFailingStepLeavesTheOldStageOrTheNew) {
  std::vector<save_case> cases(std::begin(saves), std::end(saves));
  // Its new stage is the old one: a put-back finds both.
  const std::string held = in_text_mode(old_stage);
  cases.push_back({"rewrite a stage that has another name with what it holds", how::create,
                   [held](memory_disk& d) { d.put_file("stage_1_1", held, 0644, 2); }, held,
                   old_stage, held});
  for (const save_case& c : cases) {
    memory_disk measure;
    std::string err;
    std::size_t before_close = 0;
    run_save(measure, c, &err, [&](memory_disk& d) { before_close = d.log().size(); });
    const std::size_t steps = measure.log().size() - before_close;
    ASSERT_GT(steps, 0u);
    for (std::size_t step = 1; step <= steps; ++step) {
      const std::string operation = measure.log()[before_close + step - 1];
      for (const char* reason : {"No space left on device", "Input/output error"}) {
        SCOPED_TRACE(std::string(c.name) + ": " + operation + " (step " + std::to_string(step) +
                     ") fails with " + reason);
        memory_disk disk;
        std::string why;
        save_result result = run_save(disk, c, &why, [&](memory_disk& d) {
          d.fail_operation(static_cast<int>(step), reason);
        });
        std::optional<std::string> now = disk.file("stage_1_1");
        EXPECT_TRUE(now == c.old || now == c.saved) << "torn: " << now.value_or("(none)");
        EXPECT_FALSE(disk.holds_a_lock());
        EXPECT_EQ(disk.open_files(), 0);
        switch (result) {
          case save_result::saved: EXPECT_EQ(now, c.saved); break;
          case save_result::not_durable:
            EXPECT_EQ(now, c.saved);
            EXPECT_EQ(why, reason);
            break;
          case save_result::unchanged:
            EXPECT_EQ(now, c.old);
            EXPECT_NE(why.find(reason), std::string::npos) << why;
            break;
          case save_result::saved_leaving_temporary:
            EXPECT_EQ(now, c.saved);
            EXPECT_NE(why.find(reason), std::string::npos) << why;
            break;
          case save_result::damaged: ADD_FAILURE() << "one failure cannot damage the file"; break;
        }
        // What the failure left, the next run finishes: the stage as it
        // was told, and nothing on or beside it.
        next_run(disk);
        EXPECT_EQ(disk.file("stage_1_1"), changed_stage(result) ? c.saved : c.old);
        EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
        if (disk.at("stage_1_1")) {
          EXPECT_FALSE(disk.at("stage_1_1")->record) << "a record stayed after the next run";
        }
      }
    }
  }
}

enum class found { old_stage, new_stage, torn };

// What a disk found after a power cut holds at stage_1_1, for the save `c`.
found stage_after_cut(const memory_disk& after, const save_case& c) {
  const std::optional<std::string> now = after.file("stage_1_1");
  if (now == c.old) return found::old_stage;
  if (now == c.saved) return found::new_stage;
  return found::torn;
}

// The power cut at every operation of every save, with no step failing and
// with each step failing in turn: once the next run has finished what the
// save left, the stage is the old one or the new one, and the new one once
// the save said it was saved, with nothing on or beside it. The figures
// are printed.
TEST(StageFile, APowerCutAtAnyStepFindsTheOldStageOrTheNew) {
  std::printf("%-62s %5s %5s %6s %6s %5s\n", "save", "runs", "cuts", "old", "new", "torn");
  for (const save_case& c : saves) {
    memory_disk measure;
    std::string err;
    std::size_t steps = 0;
    run_save(measure, c, &err, [&](memory_disk& d) { steps = d.log().size(); });
    steps = measure.log().size() - steps;
    int cuts = 0, old_found = 0, new_found = 0, torn_found = 0;
    // Step 0: nothing fails.
    for (std::size_t step = 0; step <= steps; ++step) {
      memory_disk disk;
      std::size_t before_close = 0;
      auto cut = [&](std::optional<save_result> told) {
        ++cuts;
        const std::size_t done = disk.log().size() - before_close;
        for (memory_disk after : disk.after_power_cut()) {
          next_run(after);
          const found what = stage_after_cut(after, c);
          SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step) +
                       " failing, cut after " + std::to_string(done) + " operations (" +
                       (done == 0 ? "none" : disk.log().back()) +
                       "): " + after.file("stage_1_1").value_or("(none)"));
          switch (what) {
            case found::old_stage: ++old_found; break;
            case found::new_stage: ++new_found; break;
            case found::torn: ++torn_found; break;
          }
          EXPECT_NE(what, found::torn);
          EXPECT_EQ(paths_besides(after, "stage_1_1"), std::vector<std::string>{});
          if (after.at("stage_1_1")) {
            EXPECT_FALSE(after.at("stage_1_1")->record);
          }
          if (!told) continue;
          if (*told == save_result::saved || *told == save_result::saved_leaving_temporary) {
            EXPECT_EQ(what, found::new_stage) << "told saved";
          }
          if (*told == save_result::unchanged) {
            EXPECT_EQ(what, found::old_stage) << "told unchanged";
          }
        }
      };
      std::string why;
      save_result told = run_save(disk, c, &why, [&](memory_disk& d) {
        before_close = d.log().size();
        if (step > 0) d.fail_operation(static_cast<int>(step), "Input/output error");
        d.call_between_operations([&] { cut(std::nullopt); });
      });
      disk.call_between_operations({});
      cut(told);
    }
    std::printf("%-62s %5zu %5d %6d %6d %5d\n", c.name, steps + 1, cuts, old_found, new_found,
                torn_found);
    EXPECT_GT(old_found, 0) << c.name;
    EXPECT_GT(new_found, 0) << c.name;
  }
}

// A replace whose directory could not be flushed leaves the stage's name
// unstored; a later save in the run that writes into the file it leads to
// stores it before it is told done, or says it may not survive.
TEST(StageFile, ASaveAfterAnUnstoredReplaceStoresTheStagesName) {
  struct later_case {
    const char* name;
    how h;
    std::function<void(memory_disk&)> make;
    std::string written;
    std::string saved;
  };
  const later_case laters[] = {
      {"an addition", how::append, [](memory_disk&) {}, addition,
       in_text_mode(new_stage + addition)},
      {"a rewrite in place", how::create, [](memory_disk& d) { d.put_directory(".", 0555); },
       old_stage, in_text_mode(old_stage)},
  };
  for (const later_case& later : laters) {
    for (bool flush_fails_again : {false, true}) {
      SCOPED_TRACE(std::string(later.name) + (flush_fails_again ? ", flush failing again" : ""));
      memory_disk disk;
      std::string err;
      EXPECT_EQ(run_save(disk, replacing, &err,
                         [](memory_disk& d) { d.fail("sync_directory", "Input/output error"); }),
                save_result::not_durable);
      later.make(disk);
      if (flush_fails_again) disk.fail("sync_directory", "Input/output error");
      stage_file file(disk, disk);
      ASSERT_TRUE(open(file, later.h, &err)) << err;
      file.write_fragment(later.written);
      const save_result told = file.close(&err);
      EXPECT_EQ(disk.file("stage_1_1"), later.saved);
      if (flush_fails_again) {
        EXPECT_EQ(told, save_result::not_durable);
        EXPECT_EQ(err, "Input/output error");
        continue;
      }
      EXPECT_EQ(told, save_result::saved) << err;
      for (memory_disk after : disk.after_power_cut()) {
        next_run(after);
        EXPECT_EQ(after.file("stage_1_1"), later.saved);
      }
    }
  }
}

TEST(StageFile, AFailedAdditionIsCutBackToTheOldLength) {
  for (const char* failing : {"append", "sync"}) {
    SCOPED_TRACE(failing);
    memory_disk disk;
    std::string err;
    save_result result = run_save(
        disk, adding, &err, [&](memory_disk& d) { d.fail(failing, "No space left on device"); });
    EXPECT_EQ(result, save_result::unchanged);
    EXPECT_EQ(err, "No space left on device");
    EXPECT_EQ(disk.file("stage_1_1"), old_stage);
    EXPECT_FALSE(disk.at("stage_1_1")->record);
  }
}

// An addition, or a rewrite in place, that fails and cannot be undone: told
// as damage, its record stays, and the next run finishes it, saying what it
// found: the stage is then the old one or the new one. A put-back's write
// that the disk reports done, though its first bytes (or all) never came,
// is undone by no check of the length alone: the stage read back tells it,
// and the record and the copy stay, whether it is the save's own put-back
// or the next run's.
TEST(StageFile, ADamagedSaveIsFinishedByTheNextRun) {
  const std::string not_read_back =
      "Input/output error; then putting the old stage back failed: the stage read back is not the "
      "old one; the next run puts it back";
  struct damage_case {
    const save_case* save;
    const char* failing;  // the step that fails, then the one that would undo it
    const char* undoing;
    int undoing_call;  // which call of its kind, from the save's start
    std::string told;
    // Where not 0, the undoing write reports all written, but loses this
    // many of its first bytes, rather than failing.
    std::size_t lost = 0;
    // Where not 0, the next run's put-back write loses as many too.
    std::size_t next_lost = 0;
  } cases[] = {
      {&adding, "sync", "truncate", 1,
       "Input/output error; then putting the old stage back failed: Read-only file system; the "
       "next run puts it back"},
      {&rewriting, "truncate", "write_at", 2,
       "Input/output error; then putting the old stage back failed: Read-only file system; the "
       "next run puts it back"},
      {&rewriting, "truncate", "write_at", 2, not_read_back, std::string::npos},
      {&rewriting, "truncate", "write_at", 2, not_read_back, 1, 1},
      {&through_a_copy, "truncate", "write_at", 3, not_read_back, 1, std::string::npos},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(std::string(c.save->name) + ", " + std::to_string(c.lost) + " bytes lost, then " +
                 std::to_string(c.next_lost));
    memory_disk disk;
    std::string err;
    save_result result = run_save(disk, *c.save, &err, [&](memory_disk& d) {
      d.fail(c.failing, "Input/output error");
      if (c.lost > 0)
        d.lose_write(c.lost, c.undoing_call);
      else
        d.fail(c.undoing, "Read-only file system", c.undoing_call);
    });
    EXPECT_EQ(result, save_result::damaged);
    EXPECT_EQ(err, c.told);
    ASSERT_TRUE(record_at(disk, "stage_1_1")) << "no record left for the next run";
    const std::vector<std::string> left_beside = paths_besides(disk, "stage_1_1");
    if (c.next_lost > 0) {
      disk.lose_write(c.next_lost);
      const std::vector<std::string> failed = next_run(disk);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].find(" was cut short, and putting the old stage back failed; the next "
                               "run tries again: the stage read back is not the old one"),
                std::string::npos)
          << failed[0];
      EXPECT_TRUE(record_at(disk, "stage_1_1")) << "the record went from a torn stage";
      EXPECT_EQ(paths_besides(disk, "stage_1_1"), left_beside) << "the copy went";
    }
    const std::vector<std::string> told = next_run(disk);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was cut short"), std::string::npos) << told[0];
    const std::optional<std::string> now = disk.file("stage_1_1");
    EXPECT_TRUE(now == c.save->old || now == c.save->saved) << now.value_or("(none)");
    EXPECT_FALSE(disk.at("stage_1_1")->record);
  }
}

// Where the step that would put the old stage back fails too, the stage is
// read back: one the failed write left as it was is told unchanged, truly.
TEST(StageFile, AStageTheFailuresLeftAsItWasIsToldUnchanged) {
  struct both_fail {
    const save_case* save;
    const char* failing;
    const char* undoing;
  } cases[] = {
      {&adding, "append", "truncate"},
      {&rewriting, "write_at", "write_at"},
  };
  for (const both_fail& c : cases) {
    SCOPED_TRACE(c.save->name);
    memory_disk disk;
    std::string err;
    save_result result = run_save(disk, *c.save, &err, [&](memory_disk& d) {
      d.fail(c.failing, "File too large");
      d.fail(c.undoing, "File too large");
    });
    EXPECT_EQ(result, save_result::unchanged) << err;
    EXPECT_EQ(disk.file("stage_1_1"), c.save->old);
    EXPECT_FALSE(disk.at("stage_1_1")->record);
  }
}

// The new file that stands in for the stage gets the stage's permissions
// and access list, not its directory's, whether the stage is its name or
// the file a link leads to (never followed on Windows, which refuses it).
TEST(StageFile, ReplacingKeepsThePermissionsAndWritesThroughLinks) {
  struct where_case {
    const char* name;
    std::string dir;
    std::string stage;  // the file that holds it
    bool linked;        // stage_1_1 is a link to it
    std::vector<std::string> paths;
  } cases[] = {
      {"the stage itself", ".", "stage_1_1", false, {".", "stage_1_1"}},
      {"a link to the stage", "levels", "levels/one", true, {"levels", "levels/one", "stage_1_1"}},
  };
  for (const where_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    disk.put_directory(c.dir);
    disk.put_file(c.stage, old_stage, 0600);
    disk.put_access_list(c.stage, "user:1002:rw");
    disk.put_default_access_list(c.dir, "user:1003:rwx");
    if (c.linked) disk.put_link("stage_1_1", c.stage);
    stage_file file(disk, disk);
    std::string err;
    if (c.linked && link_refusal) {
      EXPECT_FALSE(file.open_for_create(&err));
      EXPECT_EQ(err, *link_refusal);
      EXPECT_EQ(disk.file(c.stage), old_stage);
      continue;
    }
    ASSERT_TRUE(file.open_for_create(&err)) << err;
    file.write_fragment("speed: %d\n", 90);
    EXPECT_EQ(file.close(&err), save_result::saved) << err;
    EXPECT_EQ(disk.at("stage_1_1")->what, c.linked ? disk::kind::link : disk::kind::regular);
    EXPECT_EQ(disk.file(c.stage), in_text_mode("speed: 90\n"));
    EXPECT_EQ(disk.at(c.stage)->mode, 0600u);
    EXPECT_EQ(disk.at(c.stage)->access_list, "user:1002:rw") << "not the directory's";
    EXPECT_EQ(disk.paths(), c.paths);
  }
}

TEST(StageFile, AStageThatChangedDuringTheDialogueIsLookedAtAgain) {
  memory_disk disk;
  std::string err;
  save_result result =
      run_save(disk, replacing, &err, [](memory_disk& d) { d.put_other("stage_1_1"); });
  EXPECT_EQ(result, save_result::unchanged);
  EXPECT_EQ(err, "Not a regular file");
  EXPECT_EQ(disk.at("stage_1_1")->what, disk::kind::other);
}

// Everything a save changes, it changes while it holds the stage's lock: a
// new stage's file, the stage's bytes, its record, its name. Only a stage
// that does not exist yet has no lock, and is made in one step that fails
// where the name has been taken.
TEST(StageFile, EveryChangeIsMadeUnderTheLock) {
  const std::set<std::string> changes = {
      "write_at",  "append",          "truncate",        "write_record", "remove_record",
      "give_name", "rename",          "rename_to_new",   "remove",       "set_owner",
      "set_mode",  "write_attribute", "remove_attribute"};
  for (const save_case& c : saves) {
    if (!c.old) continue;
    SCOPED_TRACE(c.name);
    memory_disk disk;
    std::string err;
    std::vector<std::pair<std::string, bool>> seen;  // each change, and whether the lock was held
    run_save(disk, c, &err, [&](memory_disk& d) {
      d.call_between_operations([&] {
        if (!d.log().empty() && changes.count(d.log().back()) != 0)
          seen.emplace_back(d.log().back(), d.holds_a_lock());
      });
    });
    disk.call_between_operations({});
    ASSERT_FALSE(seen.empty());
    for (const auto& change : seen) EXPECT_TRUE(change.second) << change.first;
    EXPECT_FALSE(disk.holds_a_lock()) << "the lock outlived the save";
  }
}

// Signals wait from the save's first change to its end, and not while it
// waits for the lock or looks; the save is counted, with how it ended.
TEST(StageFile, SignalsWaitFromTheFirstChangeToTheEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signals to hold; its Ctrl-C handler waits on the guard";
#endif
  const std::set<std::string> waiting_steps = {
      "look",        "open",      "try_lock",  "try_shared_lock", "wait_lock", "wait_shared_lock",
      "may",         "look_open", "read_link", "close",           "list",      "read_record",
      "write_record"};
  for (bool fails : {false, true}) {
    for (const save_case& c : saves) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", failing" : ""));
      memory_disk disk;
      std::string err;
      std::size_t before_close = 0;
      const int saves_before = save_guard::saves_ended();
      run_save(disk, c, &err, [&](memory_disk& d) {
        before_close = d.log().size();
        if (fails) d.fail("sync", "No space left on device");
      });
      bool changing = false;
      for (std::size_t at = before_close; at < disk.log().size(); ++at) {
        const std::string& operation = disk.log()[at];
        changing = changing || waiting_steps.count(operation) == 0;
        EXPECT_EQ(disk.held_log()[at], changing)
            << operation << (changing ? " not held" : " held before the first change");
      }
      EXPECT_FALSE(signals_held_back());
      EXPECT_FALSE(save_guard::waiting());
      EXPECT_EQ(save_guard::saves_ended(), saves_before + 1);
    }
  }
}

// Another save holds the lock, or another program a lease: the save waits,
// says so once with the holder, and then saves. What each holder is told
// as: src/app/waiting_note_test.cpp.
TEST(StageFile, AWaitIsToldOnceWithItsHolder) {
  struct wait_case {
    const char* name;
    const save_case* save;
    std::function<void(memory_disk&)> hold;
    std::string told;
  } cases[] = {
      {"a save holds the lock", &adding,
       [](memory_disk& d) { d.hold_lock_elsewhere("stage_1_1", 1000); },
       "stage_1_1: waiting for another save of this program to end (process 4242 (stage_creator) "
       "of tester)"},
      {"a save holds the lock of a stage being replaced", &replacing,
       [](memory_disk& d) { d.hold_lock_elsewhere("stage_1_1", 1000); },
       "stage_1_1: waiting for another save of this program to end (process 4242 (stage_creator) "
       "of tester)"},
      {"a lease on the stage", &adding,
       [](memory_disk& d) { d.hold_lease_elsewhere("stage_1_1", 1000); },
       "stage_1_1: waiting for another program to let go of it"},
#ifdef _WIN32
      // A holder that shares reading alone: the stage can be neither
      // replaced nor rewritten while it holds, for longer than a replace
      // waits before it rewrites in place.
      {"a holder sharing reading alone, of a stage being replaced", &replacing,
       [](memory_disk& d) { d.hold_lease_elsewhere("stage_1_1", 1000); },
       "stage_1_1: waiting for another program to let go of it"},
#endif
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    std::string err;
    std::vector<std::string> notes;
    EXPECT_EQ(run_save(disk, *c.save, &err, c.hold, &notes), save_result::saved) << err;
    EXPECT_EQ(notes, std::vector<std::string>{c.told});
    EXPECT_EQ(disk.file("stage_1_1"), c.save->saved);
  }
  // A wait shorter than a second says nothing.
  memory_disk disk;
  std::string err;
  std::vector<std::string> notes;
  EXPECT_EQ(run_save(
                disk, adding, &err, [](memory_disk& d) { d.hold_lock_elsewhere("stage_1_1", 20); },
                &notes),
            save_result::saved);
  EXPECT_EQ(notes, std::vector<std::string>{});
}

#ifdef _WIN32
// Windows shows a program that another waits for the stage's lock. A save
// that ends while others wait lets go of its turn and waits, after all its
// changes and once it is told done, until each of them has its turn, a
// second at the most, before it closes the stage: a program that saves
// dialogue after dialogue does not take every turn from one that waits.
TEST(StageFile, ASaveThatEndsLetsTheSavesThatWaitGoFirst) {
  struct yield_case {
    const char* name;
    int looks;  // before the other program has its turn
    int most;   // looks for it that the save may make
  } cases[] = {
      {"a save that waits, and takes its turn", 3, 4},
      {"a save that never takes its turn", 1000000, 101},
  };
  const std::set<std::string> changes = {"write_at", "append",        "truncate",
                                         "rename",   "rename_to_new", "write_record",
                                         "remove",   "remove_record", "give_name"};
  for (const save_case* c : {&replacing, &adding, &rewriting}) {
    for (const yield_case& y : cases) {
      SCOPED_TRACE(std::string(c->name) + ": " + y.name);
      memory_disk disk;
      std::string err;
      const int saves_before = save_guard::saves_ended();
      int looks = 0;        // for waiting saves
      bool let_go = false;  // its turn, for them
      bool changed_after = false;
      bool looked_while_locked_after_let_go = false;
      bool looked_before_told_done = false;
      EXPECT_EQ(run_save(disk, *c, &err,
                         [&](memory_disk& d) {
                           d.wait_elsewhere("stage_1_1", y.looks);
                           d.call_between_operations([&] {
                             if (d.log().empty()) return;
                             const std::string& last = d.log().back();
                             if (last == "unlock") let_go = true;
                             if (let_go && changes.count(last) != 0) changed_after = true;
                             if (last != "others_waiting") return;
                             ++looks;
                             if (looks < 2) return;
                             if (d.holds_a_lock()) looked_while_locked_after_let_go = true;
                             if (save_guard::saves_ended() != saves_before + 1)
                               looked_before_told_done = true;
                           });
                         }),
                save_result::saved)
          << err;
      disk.call_between_operations({});
      EXPECT_EQ(disk.file("stage_1_1"), c->saved);
      EXPECT_TRUE(let_go) << "the turn was kept for this program";
      EXPECT_FALSE(changed_after) << "a change after the turn was let go of";
      EXPECT_FALSE(looked_while_locked_after_let_go);
      EXPECT_FALSE(looked_before_told_done) << "Ctrl-C would wait for the others";
      EXPECT_GE(looks, std::min(y.looks + 1, y.most));
      EXPECT_LE(looks, y.most);
      EXPECT_FALSE(disk.holds_a_lock());
      EXPECT_EQ(disk.open_files(), 0);
    }
  }
  // With no one waiting, the save looks once and closes the stage.
  memory_disk alone;
  std::string err;
  EXPECT_EQ(run_save(alone, replacing, &err), save_result::saved) << err;
  EXPECT_EQ(std::count(alone.log().begin(), alone.log().end(), "others_waiting"), 1);
  EXPECT_EQ(std::count(alone.log().begin(), alone.log().end(), "unlock"), 0);
}

// A holder that shares reading alone comes while a replace runs, after
// its new stage is made: the replace can be neither made nor stood in for
// by a rewrite in place, so the save lets its new stage go, and its
// signals too, and waits for the holder before anything is made again,
// saying so; then it replaces the stage. Nothing else is told, and nothing
// is left beside the stage.
TEST(StageFile, AHolderThatComesDuringAReplaceIsWaitedFor) {
  for (int tries : {5, 1000}) {
    SCOPED_TRACE(tries);
    memory_disk disk;
    std::string err;
    std::vector<std::string> notes;
    bool came = false;
    bool waiting = false;  // from the removal of the first new stage to the next one's making
    bool waited = false;
    bool held_while_waiting = false;
    EXPECT_EQ(run_save(
                  disk, replacing, &err,
                  [&](memory_disk& d) {
                    d.call_between_operations([&] {
                      if (d.log().empty()) return;
                      const std::string& last = d.log().back();
                      const bool made = last == "make_unnamed" || last == "make_named";
                      if (came && last == "remove") waiting = waited = true;
                      if (made) waiting = false;
                      if (waiting && signals_held_back()) held_while_waiting = true;
                      // Once its new stage is made.
                      if (came || !made) return;
                      came = true;
                      d.hold_lease_elsewhere("stage_1_1", tries);
                    });
                  },
                  &notes),
              save_result::saved)
        << err;
    disk.call_between_operations({});
    EXPECT_TRUE(came);
    EXPECT_TRUE(waited) << "the first new stage was not let go";
    EXPECT_FALSE(held_while_waiting) << "Ctrl-C would not end the wait";
    EXPECT_EQ(notes, tries > quiet_tries
                         ? std::vector<std::string>{"stage_1_1: waiting for another program to "
                                                    "let go of it"}
                         : std::vector<std::string>{});
    EXPECT_EQ(disk.file("stage_1_1"), replacing.saved);
    EXPECT_EQ(disk.paths(), std::vector<std::string>{"stage_1_1"});
    EXPECT_FALSE(disk.holds_a_lock());
    EXPECT_EQ(disk.open_files(), 0);
  }
}

// Another program's save holds the lock, and replaces the stage while this
// save waits for it: this save starts again on the new stage, keeping the
// one it waited for open and marked until it has its turn on the new one,
// so that the program that replaced it sees it still waiting. 'r' then
// replaces the other program's stage and says so; 'o' adds to it.
TEST(StageFile, ASaveThatWasPassedOverKeepsItsPlaceUntilItsNextTurn) {
  for (const save_case* c : {&replacing, &adding}) {
    SCOPED_TRACE(c->name);
    memory_disk disk;
    std::string err;
    std::vector<std::string> notes;
    int waited_for = 0;  // the stage this save waited for
    int tries = 0;
    std::optional<bool> marked_at_next_turn;
    EXPECT_EQ(run_save(
                  disk, *c, &err,
                  [&](memory_disk& d) {
                    waited_for = d.at("stage_1_1")->inode;
                    d.hold_lock_elsewhere("stage_1_1", 5);
                    d.call_between_operations([&] {
                      if (d.log().empty() || d.log().back() != "try_lock") return;
                      if (++tries == 3) d.put_file("stage_1_1", "speed: 130\n");
                      const int now = d.at("stage_1_1")->inode;
                      if (!marked_at_next_turn && now != waited_for && d.holds_lock_of(now))
                        marked_at_next_turn = d.marks_waiting(waited_for);
                    });
                  },
                  &notes),
              save_result::saved)
        << err;
    disk.call_between_operations({});
    ASSERT_TRUE(marked_at_next_turn.has_value()) << "no turn on the new stage";
    EXPECT_TRUE(*marked_at_next_turn) << "let go of before its next turn";
    EXPECT_FALSE(disk.marks_waiting(waited_for));
    EXPECT_FALSE(disk.marks_waiting(disk.at("stage_1_1")->inode));
    EXPECT_EQ(disk.open_files(), 0);
    EXPECT_FALSE(disk.holds_a_lock());
    if (c->h == how::create) {
      EXPECT_EQ(disk.file("stage_1_1"), c->saved);
      EXPECT_EQ(notes, std::vector<std::string>{
                           "stage_1_1 had been changed by another program since this dialogue "
                           "began; that change was replaced"});
    } else {
      EXPECT_EQ(disk.file("stage_1_1"), "speed: 130\n" + in_text_mode(addition));
      EXPECT_EQ(notes, std::vector<std::string>{});
    }
  }
}
#endif

// A replacement that fails part-way, as Windows' ReplaceFileW may, taking
// the old stage away: the new stage's file, the only stage left, is kept
// and named.
class disk_losing_the_stage_in_rename : public memory_disk {
 public:
  bool moves_fail = false;  // and a rename that replaces nothing fails too
  bool rename(const std::string&, const std::string& to, std::string* err) override {
    std::string ignored;
    memory_disk::remove(to, &ignored);
    *err = "Access is denied";
    return false;
  }
  named rename_to_new(const std::string& from, const std::string& to, std::string* err) override {
    if (!moves_fail) return memory_disk::rename_to_new(from, to, err);
    *err = "Access is denied";
    return named::failed;
  }
};

// A replace that failed part-way, having taken the old stage away (as
// Windows' ReplaceFileW may), is finished by the save: the new stage takes
// the free name. Where that fails too, the new stage is the only one left,
// and is kept, and named.
TEST(StageFile, ANewStageThatIsTheOnlyStageLeftIsKept) {
  for (const bool moves_fail : {false, true}) {
    SCOPED_TRACE(moves_fail ? "the move failing too" : "the move finished");
    disk_losing_the_stage_in_rename disk;
    disk.moves_fail = moves_fail;
    disk.put_file("stage_1_1", old_stage);
    stage_file file(disk, disk);
    std::string err;
    ASSERT_TRUE(file.open_for_create(&err));
    file.write_fragment(new_stage);
    if (!moves_fail) {
      EXPECT_EQ(file.close(&err), save_result::saved) << err;
      EXPECT_EQ(disk.file("stage_1_1"), in_text_mode(new_stage));
      EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(file.close(&err), save_result::damaged);
    const std::string kept_in =
        "Access is denied; the old stage may be gone, and the new one is kept in ";
    ASSERT_EQ(err.compare(0, kept_in.size(), kept_in), 0) << err;
    EXPECT_EQ(disk.file(err.substr(kept_in.size())), in_text_mode(new_stage));
  }
}

// A record on the stage, as a save cut short leaves it, is finished by the
// next run: the stage is judged against it, put back where it is torn, and
// left as it is where it is the old one, the new one, or changed since.
TEST(StageFile, TheNextRunFinishesASaveCutShort) {
  const std::string torn_rewrite = new_stage + old_stage.substr(new_stage.size());
  // Of this version, or, where `of_4_0`, as 4.0 wrote it.
  auto rewrite = [](std::string old, std::string now, bool of_4_0 = false) {
    save_record r;
    r.kind = save_record::change::rewrite;
    r.saver = memory_disk::someone_else;
    r.time = 1798372800;
    r.old_size = old.size();
    r.old_hash = hash_of(old, r.version);
    r.old_bytes = std::move(old);
    r.added = std::move(now);
    return of_4_0 ? record_of_4_0(r, r.old_bytes) : encode(r);
  };
  auto adding_record = [](std::size_t old_size, std::string added, bool of_4_0 = false) {
    save_record r;
    r.kind = save_record::change::addition;
    r.saver = memory_disk::someone_else;
    r.time = 1798372800;
    r.old_size = old_size;
    r.added = std::move(added);
    return of_4_0 ? record_of_4_0(r, "") : encode(r);
  };
  // A rewrite that was to write what the stage held, torn: zeros where no
  // byte reached the disk. Put back, it is found new, and old by its hash.
  std::string zeroed = old_stage;
  zeroed.replace(4, 6, 6, '\0');
  const std::string with_4_0s_hash = "2" + rewrite(old_stage, new_stage, true).substr(1);
  const std::string who = "stage_1_1: a save by colleague ";
  // The dialogues, as the line names them: a rewrite is 'r''s, an addition
  // that begins with the stage's header the speed edit's, any other the
  // optional values'.
  const std::string r = "the new stage ('r')", o = "the optional values added ('o')",
                    e = "the speed edit ('e')";
  const std::string edit = "# orvane\n# stage 1-1\n\nspeed: 95";
  const std::string windows_edit = "# orvane\r\n# stage 1-1\r\n\r\nspeed: 95";
  struct record_case {
    const char* name;
    std::string stage;  // as the cut left it
    std::string record;
    std::string after;     // the stage once the next run is done
    std::string told;      // what it says: empty for nothing, else the start of the line
    std::string ending;    // and how that line ends
    std::string dialogue;  // which the line names, where it names the saver
  } cases[] = {
      {"a rewrite torn", torn_rewrite, rewrite(old_stage, new_stage), old_stage, who,
       "whose changes are lost and must be made again", r},
      {"a rewrite torn, its length still the old one",
       new_stage + std::string(old_stage.size() - new_stage.size(), '\0'),
       rewrite(old_stage, new_stage), old_stage, who, "must be made again", r},
      {"a rewrite that had not begun", old_stage, rewrite(old_stage, new_stage), old_stage, who,
       "has been put back since: its changes must be made again", r},
      {"a rewrite done", new_stage, rewrite(old_stage, new_stage), new_stage, who,
       "which keeps its changes", r},
      {"a rewrite followed by another change", "speed: 130\n", rewrite(old_stage, new_stage),
       "speed: 130\n", who,
       "it was left as it is: compare it with what the 'r' dialogue would have written", r},
      {"an addition torn", old_stage + addition.substr(0, 5),
       adding_record(old_stage.size(), addition), old_stage, who, "must be added again", o},
      {"an addition done", old_stage + addition, adding_record(old_stage.size(), addition),
       old_stage + addition, who, "which keeps its changes", o},
      {"an addition followed by another", old_stage + addition + "zones: plasma@ 900",
       adding_record(old_stage.size(), addition), old_stage + addition + "zones: plasma@ 900", who,
       "it was left as it is: compare it with what the 'o' dialogue would have added", o},
      // The optional values' bonuses begin with an empty line, not a header.
      {"an addition of bonuses torn", old_stage + "\nbon",
       adding_record(old_stage.size(), "\nbonuses: shields, 20-30, 1-1\n"), old_stage, who,
       "must be added again", o},
      {"an addition of nothing", old_stage, adding_record(old_stage.size(), ""), old_stage, who,
       "which keeps its changes", o},
      {"a speed edit torn", old_stage + edit.substr(0, 12), adding_record(old_stage.size(), edit),
       old_stage, who, "must be added again", e},
      {"a speed edit followed by another change", old_stage + edit + "zones: plasma@ 900",
       adding_record(old_stage.size(), edit), old_stage + edit + "zones: plasma@ 900", who,
       "it was left as it is: compare it with what the 'e' dialogue would have added", e},
      {"a speed edit as Windows writes it, done", old_stage + windows_edit,
       adding_record(old_stage.size(), windows_edit), old_stage + windows_edit, who,
       "which keeps its changes", e},
      // Only the whole header makes an edit: a part of it is an 'o' addition.
      {"an addition of the header's first line alone, done", old_stage + "# orvane\n",
       adding_record(old_stage.size(), "# orvane\n"), old_stage + "# orvane\n", who,
       "which keeps its changes", o},
      {"a record this program cannot read", torn_rewrite, "9 a 1000 1798372800 4\nxyz",
       torn_rewrite, "stage_1_1: a record of a save that this program cannot read",
       "this program made", ""},
      {"a record of this version with 4.0's hash", torn_rewrite, with_4_0s_hash, torn_rewrite,
       "stage_1_1: a record of a save that this program cannot read", "this program made", ""},
      // Records no save can make, each read as no record of this program's:
      // none is used to cut, put back or name anything.
      {"an addition whose old length is past any file's", old_stage + addition.substr(0, 5),
       "2 a 1000 1798372800 18446744073709551611\n" + addition, old_stage + addition.substr(0, 5),
       "stage_1_1: a record of a save that this program cannot read", "this program made", ""},
      {"an addition whose lengths together are past any file's", old_stage,
       "2 a 1000 1798372800 9223372036854775800\n" + addition, old_stage,
       "stage_1_1: a record of a save that this program cannot read", "this program made", ""},
      {"a rewrite whose lengths wrap around 2^64", torn_rewrite,
       "1 r 1000 0 18446744073709551615 " + hex(hash_of("abcdefghijklmnopqrst", 1)) +
           " 21\nabcdefghijklmnopqrst",
       torn_rewrite, "stage_1_1: a record of a save that this program cannot read",
       "this program made", ""},
      {"a record made after the last time 64 bits hold", torn_rewrite,
       "2 a 1000 9223372036854775808 4\nxyz", torn_rewrite,
       "stage_1_1: a record of a save that this program cannot read", "this program made", ""},
      {"a record whose saver is past 64 bits", torn_rewrite,
       "2 a 99999999999999999999 1798372800 4\nxyz", torn_rewrite,
       "stage_1_1: a record of a save that this program cannot read", "this program made", ""},
      {"a rewrite to what the stage held, torn", zeroed, rewrite(old_stage, old_stage), old_stage,
       who, "must be made again", r},
      {"4.0's rewrite torn", torn_rewrite, rewrite(old_stage, new_stage, true), old_stage, who,
       "whose changes are lost and must be made again", r},
      {"4.0's rewrite that had not begun", old_stage, rewrite(old_stage, new_stage, true),
       old_stage, who, "has been put back since: its changes must be made again", r},
      {"4.0's rewrite done", new_stage, rewrite(old_stage, new_stage, true), new_stage, who,
       "which keeps its changes", r},
      {"4.0's rewrite to what the stage held, torn", zeroed, rewrite(old_stage, old_stage, true),
       old_stage, who, "must be made again", r},
      {"4.0's addition torn", old_stage + addition.substr(0, 5),
       adding_record(old_stage.size(), addition, true), old_stage, who, "must be added again", o},
      {"4.0's speed edit torn", old_stage + edit.substr(0, 12),
       adding_record(old_stage.size(), edit, true), old_stage, who, "must be added again", e},
  };
#ifndef _WIN32
  // The time is the team's one, UTC, whatever zone the machine is set to.
  setenv("TZ", "America/New_York", 1);
  tzset();
#endif
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    disk.put_file("stage_1_1", c.stage, 0664);
    disk.put_record("stage_1_1", c.record);
    const std::vector<std::string> told = next_run(disk);
    if (c.told == who) {
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(
          told[0].rfind(who + "on 2026-12-27 at 12:00 UTC of " + c.dialogue + " was cut short", 0),
          0u)
          << told[0];
    }
    EXPECT_EQ(disk.file("stage_1_1"), c.after);
    EXPECT_FALSE(disk.at("stage_1_1")->record) << "the record stayed";
    if (c.told.empty()) {
      EXPECT_EQ(told, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].compare(0, c.told.size(), c.told), 0) << told[0];
    EXPECT_GE(told[0].size(), c.ending.size());
    EXPECT_EQ(told[0].substr(told[0].size() - c.ending.size()), c.ending) << told[0];
  }
#ifndef _WIN32
  unsetenv("TZ");
  tzset();
#endif
}

// A rewrite of a large stage keeps the old one in a copy beside it, which
// the record names by its name, device and inode. The next run puts a torn
// stage back from that copy, and from no other file; one it cannot use is
// named, and the stage left as it is.
TEST(StageFile, ACopyIsUsedOnlyWhereItIsTheOneItsRecordNames) {
  // A large stage's rewrite cut at its first write, as a kill leaves it.
  // Its record is then written as 4.0 wrote it, where `of_4_0`.
  auto cut_short = [](memory_disk& disk, bool of_4_0) {
    std::string err;
    bool cut = false;
    disk.put_file("stage_1_1", large_stage, 0644, 2);
    stage_file file(disk, disk);
    EXPECT_TRUE(file.open_for_create(&err)) << err;
    file.write_fragment(new_stage);
    // The new bytes go in, the cut fails, and so does the put-back: the
    // stage is torn, and its record stays.
    disk.call_between_operations([&] {
      if (cut || disk.log().empty() || disk.log().back() != "write_at") return;
      const std::optional<save_record> r = record_at(disk, "stage_1_1");
      if (!r || r->copy.empty()) return;
      cut = true;
      disk.fail("truncate", "Input/output error");
      disk.fail("write_at", "Input/output error");
    });
    EXPECT_EQ(file.close(&err), save_result::damaged) << err;
    disk.call_between_operations({});
    EXPECT_TRUE(cut);
    const std::optional<save_record> r = record_at(disk, "stage_1_1");
    if (of_4_0 && r) disk.put_record("stage_1_1", record_of_4_0(*r, large_stage));
  };
  for (bool of_4_0 : {false, true}) {
    SCOPED_TRACE(of_4_0 ? "the copy of a rewrite of 4.0's, as its save left it"
                        : "the copy as its save left it");
    memory_disk disk;
    cut_short(disk, of_4_0);
    const std::optional<save_record> r = record_at(disk, "stage_1_1");
    ASSERT_TRUE(r && !r->copy.empty());
    EXPECT_EQ(r->version, of_4_0 ? 1 : record_version);
    EXPECT_EQ(disk.file(r->copy), large_stage);
    EXPECT_EQ(disk.at(r->copy)->mode, 0644u) << "the stage's read rights, written by its maker";
    const std::vector<std::string> told = next_run(disk);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was put back"), std::string::npos) << told[0];
    EXPECT_EQ(disk.file("stage_1_1"), large_stage);
    EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
  }
  for (const char* planted : {"replaced", "changed", "gone"}) {
    for (bool of_4_0 : {false, true}) {
      SCOPED_TRACE(std::string("the copy ") + planted + (of_4_0 ? ", of 4.0's rewrite" : ""));
      memory_disk disk;
      cut_short(disk, of_4_0);
      const std::optional<save_record> r = record_at(disk, "stage_1_1");
      ASSERT_TRUE(r && !r->copy.empty());
      const std::string torn = *disk.file("stage_1_1");
      const std::string planted_text = "rm -rf ~\n" + std::string(large_stage.size() - 9, '#');
      std::string ignored;
      if (std::string(planted) == "replaced") {
        disk.put_file(r->copy, planted_text);
      } else if (std::string(planted) == "changed") {
        disk::handle h = 0;
        ASSERT_EQ(disk.open(r->copy, disk::access::write, &h, &ignored), disk::opened::done);
        disk.write_at(h, 0, "rm -rf ~\n", &ignored);
        disk.close(h, &ignored);
      } else {
        disk.remove(r->copy, &ignored);
      }
      const std::vector<std::string> told = next_run(disk);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find("cannot be used"), std::string::npos) << told[0];
      EXPECT_EQ(disk.file("stage_1_1"), torn) << "put back from a file that is not the copy";
      EXPECT_FALSE(disk.at("stage_1_1")->record);
    }
  }
  // A stage already the old one or the new one needs no copy, nor one whose
  // length lies outside the record's two (changed since): its record goes
  // though the copy cannot be read by this user, or is gone.
  const struct {
    const char* name;
    std::string whole;  // what the stage holds at the next run
    const char* told;
  } states[] = {
      {"the old stage", large_stage, "which had not changed it yet or has been put back since"},
      {"the new stage", in_text_mode(new_stage), "which keeps its changes"},
      {"a stage changed since, longer than either", large_stage + "more\n",
       "it was left as it is: compare it with what the 'r' dialogue would have written"},
  };
  for (const auto& state : states) {
    for (const bool readable : {false, true}) {
      SCOPED_TRACE(std::string(state.name) +
                   (readable ? ", its copy gone" : ", its copy another's, not to be read"));
      memory_disk disk;
      cut_short(disk, false);
      const std::optional<save_record> r = record_at(disk, "stage_1_1");
      ASSERT_TRUE(r && !r->copy.empty());
      disk::handle h = 0;
      std::string ignored;
      ASSERT_EQ(disk.open("stage_1_1", disk::access::write, &h, &ignored), disk::opened::done);
      disk.write_at(h, 0, state.whole, &ignored);
      disk.truncate(h, state.whole.size(), &ignored);
      disk.close(h, &ignored);
      if (readable) {
        disk.remove(r->copy, &ignored);
      } else {
        disk.put_file(r->copy, large_stage, 0000);
        disk.give(r->copy, memory_disk::someone_else, memory_disk::someone_else);
      }
      const std::vector<std::string> told = next_run(disk);
      // A copy this user may not open may be a running save's: it stays,
      // named.
      ASSERT_EQ(told.size(), readable ? 1u : 2u);
      EXPECT_NE(told[0].find(state.told), std::string::npos) << told[0];
      if (!readable) {
        EXPECT_EQ(told[1], "stage_1_1: left " + r->copy +
                               " (colleague's), named as a save's leftover, which this user may "
                               "not open to see whether a running save holds it: Permission "
                               "denied; it never stops a save: the next run of one who may read "
                               "it removes it, or its owner may remove it by hand");
        EXPECT_TRUE(disk.at(r->copy));
      }
      EXPECT_EQ(disk.file("stage_1_1"), state.whole);
      EXPECT_FALSE(disk.at("stage_1_1")->record) << "the record stayed for a copy not needed";
    }
  }
  // A torn stage whose copy this user may not read (a colleague's, mode
  // 0000): no run of this user's can finish its save. The record and the
  // copy stay for root or the copy's owner, each run's line says so, and
  // nothing is saved into the stage: 'o' and a rewrite in place are
  // refused, unchanged. A replace writes a whole new stage, and goes on. A
  // copy whose reads fail may be read later, and the next run tries again.
  const std::string torn_large = new_stage + large_stage.substr(new_stage.size());
  const std::string copy = ".stage_1_1.old-abc123";
  const std::string forbidden =
      "stage_1_1: a save by colleague on 2026-12-27 at 12:00 UTC of the new stage ('r') was cut "
      "short, and the stage may "
      "be torn; the copy of the old stage it kept, " +
      copy +
      " (colleague's, mode 0000), may not be read by this user (Permission denied): root, or "
      "colleague once they may read it, can finish that save by running this program; or, once "
      "the stage has been checked, its record can be removed by hand: " +
#ifdef _WIN32
      "Remove-Item stage_1_1 -Stream stage_creator.save";
#else
      "setfattr -x user.stage_creator stage_1_1";
#endif
  const std::string refused =
      "a save cut short may have torn it, and that save must be finished first, by one who may "
      "read its copy";
  const std::string retried =
      "stage_1_1: a save by colleague on 2026-12-27 at 12:00 UTC of the new stage ('r') was cut "
      "short, and putting the "
      "old stage back failed; the next run tries again: Input/output error";
  const struct {
    const char* name;
    std::optional<how> save;  // none: the next run alone
    int names;                // the stage's
    bool reads_fail;          // the copy may be read, but its reads fail
    save_result result;
    std::vector<std::string> told;  // the next run's lines, then the save's notes
  } rows[] = {
      {"the next run", std::nullopt, 2, false, save_result::unchanged, {forbidden}},
      {"'o'", how::append, 2, false, save_result::unchanged, {forbidden, forbidden}},
      {"a rewrite in place", how::create, 2, false, save_result::unchanged, {forbidden, forbidden}},
      {"a replace", how::create, 1, false, save_result::saved, {forbidden}},
      {"the next run, the copy's reads failing",
       std::nullopt,
       2,
       true,
       save_result::unchanged,
       {retried}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    memory_disk disk;
    disk.put_file("stage_1_1", torn_large, 0664, row.names);
    disk.put_file(copy, large_stage, row.reads_fail ? 0644 : 0000);
    disk.give(copy, memory_disk::someone_else, memory_disk::this_user);
    save_record r;
    r.saver = memory_disk::someone_else;
    r.time = 1798372800;
    r.old_size = large_stage.size();
    r.old_hash = hash_of(large_stage, r.version);
    r.added = new_stage;
    r.copy = copy;
    r.copy_device = 1;
    r.copy_inode = static_cast<std::uint64_t>(disk.at(copy)->inode);
    disk.put_record("stage_1_1", encode(r));
    if (row.reads_fail) disk.fail("read_at", "Input/output error");
    std::vector<std::string> told = next_run(disk);
    std::string err;
    std::vector<std::string> notes;
    if (row.save) {
      const save_case session{row.name, *row.save, [](memory_disk&) {}, torn_large, addition, ""};
      EXPECT_EQ(run_save(disk, session, &err, {}, &notes), row.result) << err;
      told.insert(told.end(), notes.begin(), notes.end());
    }
    EXPECT_EQ(told, row.told);
    if (row.result == save_result::saved) {
      EXPECT_EQ(disk.file("stage_1_1"), in_text_mode(addition));
      EXPECT_FALSE(disk.at("stage_1_1")->record);
      // The copy no record names now is a leftover. This user may not open
      // it to see whether a running save holds it, so the next run names
      // it and leaves it for one who may.
      EXPECT_EQ(next_run(disk),
                std::vector<std::string>{
                    "stage_1_1: left " + copy +
                    " (colleague's), named as a save's leftover, which this user may not open "
                    "to see whether a running save holds it: Permission denied; it never stops "
                    "a save: the next run of one who may read it removes it, or its owner may "
                    "remove it by hand"});
      EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{copy});
      continue;
    }
    if (row.save) {
      EXPECT_EQ(err, refused);
    }
    EXPECT_EQ(disk.file("stage_1_1"), torn_large) << "saved into a torn stage";
    EXPECT_EQ(disk.at("stage_1_1")->record, encode(r)) << "the record went";
    EXPECT_EQ(disk.file(copy), large_stage) << "the copy went";
  }
}

// A large stage's rewrite killed once its new bytes are in place, before
// they are stored: the next run finds the new stage and keeps it, storing
// it before its record goes, since bytes written over others may reach the
// disk after the record's removal. After a power cut at any moment of
// that run, the run after finds the old stage or the new one, never a torn
// one without its record, and leaves nothing on or beside it.
TEST(StageFile, ANewStageTheNextRunKeepsIsStoredBeforeItsRecordGoes) {
  memory_disk disk;
  std::optional<memory_disk> killed;
  const save_case& c = through_a_copy;
  std::string err;
  run_save(disk, c, &err, [&](memory_disk& d) {
    d.call_between_operations([&] {
      if (!killed && !d.log().empty() && d.log().back() == "truncate") killed = d;
    });
  });
  disk.call_between_operations({});
  ASSERT_TRUE(killed) << "the rewrite made no cut";
  killed->call_between_operations({});
  killed->end_program();
  ASSERT_EQ(killed->file("stage_1_1"), c.saved);
  ASSERT_TRUE(killed->at("stage_1_1")->record);
  int cuts = 0;
  const auto cut = [&] {
    for (memory_disk after : killed->after_power_cut()) {
      ++cuts;
      next_run(after);
      const std::optional<std::string> now = after.file("stage_1_1");
      EXPECT_TRUE(now == c.old || now == c.saved)
          << "cut after " << killed->log().back() << ", torn: " << now.value_or("(none)");
      EXPECT_FALSE(after.at("stage_1_1")->record);
      EXPECT_EQ(paths_besides(after, "stage_1_1"), std::vector<std::string>{});
    }
  };
  killed->call_between_operations(cut);
  const std::vector<std::string> told = next_run(*killed);
  killed->call_between_operations({});
  cut();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("which keeps its changes"), std::string::npos) << told[0];
  EXPECT_GT(cuts, 0);
}

// What saves cut short leave beside the stage goes with the next run, under
// the stage's lock. Files of earlier development builds (a lock file, a copy
// with no record, their temporaries) and the user's own files whose names
// only look like a save's are ordinary files: left as they are, unnamed.
TEST(StageFile, TheNextRunClearsWhatSavesLeftBesideTheStage) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  disk.put_file(".stage_1_1.new-abc123", new_stage, 0644);
  disk.put_file(".stage_1_1.old-def456", old_stage, 0644);
  const std::vector<std::pair<std::string, std::string>> ordinary = {
      {".stage_1_1.lock", ""},
      {".stage_1_1.old", old_stage},
      {".stage_1_1.xyz789", new_stage},
      {".stage_1_1.notes", "mine"},
      {".stage_1_1.new-version-notes", "my notes"},
      {".stage_1_1.old-2024", "last year's stage"},
  };
  for (const auto& [path, bytes] : ordinary) disk.put_file(path, bytes, 0644);
  disk.hold_lock_elsewhere(".stage_1_1.lock", 1000000);
  EXPECT_EQ(next_run(disk), std::vector<std::string>{});
  std::vector<std::string> expected = {"stage_1_1"};
  for (const auto& [path, bytes] : ordinary) {
    expected.push_back(path);
    EXPECT_EQ(disk.file(path), bytes) << path;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(disk.paths(), expected);
  EXPECT_EQ(disk.file("stage_1_1"), old_stage);

  // Beside a stage that no save holds: a killed save's file, which no one
  // holds, goes; one a running save holds as its own stays, unnamed; one
  // this user may not open to see which it is stays, named, with why.
  const struct {
    const char* name;
    std::function<void(memory_disk&, const std::string&)> make;
    bool stays;
    std::vector<std::string> told;
  } beside_cases[] = {
      {"a killed save's new stage, another user's",
       [](memory_disk& d, const std::string& path) {
         d.give(path, memory_disk::someone_else, memory_disk::someone_else);
       },
       false,
       {}},
      {"a running save's new stage",
       [](memory_disk& d, const std::string& path) { d.hold_lock_elsewhere(path, 1000); },
       true,
       {}},
      {"a file this user may not open",
       [](memory_disk& d, const std::string& path) {
         d.put_file(path, new_stage, 0600);
         d.give(path, memory_disk::someone_else, memory_disk::someone_else);
       },
       true,
       {"stage_1_1: left .stage_1_1.new-ghi789 (colleague's), named as a save's leftover, which "
        "this user may not open to see whether a running save holds it: Permission denied; it "
        "never stops a save: the next run of one who may read it removes it, or its owner may "
        "remove it by hand"}},
  };
  for (const auto& c : beside_cases) {
    SCOPED_TRACE(c.name);
    memory_disk beside;
    beside.put_file("stage_1_1", old_stage);
    beside.put_file(".stage_1_1.new-ghi789", new_stage, 0644);
    c.make(beside, ".stage_1_1.new-ghi789");
    EXPECT_EQ(next_run(beside), c.told);
    EXPECT_EQ(beside.file(".stage_1_1.new-ghi789").has_value(), c.stays);
    EXPECT_EQ(beside.open_files(), 0);
  }

  // A program saving the stage holds its lock: nothing of its own is
  // touched, nor its record.
  memory_disk busy;
  busy.put_file("stage_1_1", old_stage);
  busy.put_record("stage_1_1", "a record of a save that runs");
  busy.put_file(".stage_1_1.new-abc123", new_stage, 0644);
  busy.hold_lock_elsewhere("stage_1_1", 1000);
  EXPECT_EQ(next_run(busy), std::vector<std::string>{});
  EXPECT_TRUE(busy.file(".stage_1_1.new-abc123"));
  EXPECT_TRUE(busy.at("stage_1_1")->record);

  // Nothing to finish: nothing changes, and nothing is said.
  memory_disk clean;
  clean.put_file("stage_1_1", old_stage);
  EXPECT_EQ(next_run(clean), std::vector<std::string>{});
  EXPECT_EQ(clean.paths(), std::vector<std::string>{"stage_1_1"});
  EXPECT_EQ(clean.open_files(), 0);
}

// A flood of leftovers' names in a sticky directory, planted by one who may
// not write the stage: at most three are named, the rest counted with their
// owner. Where this user owns the directory, they go, and that removing
// another user's files is told in one line.
TEST(StageFile, LeftoversAreToldInFewLines) {
  for (const bool owns_directory : {false, true}) {
    SCOPED_TRACE(owns_directory ? "the directory's owner" : "a user of a sticky directory");
    memory_disk disk;
    disk.put_directory(".", 01777);
    disk.give(".", owns_directory ? memory_disk::this_user : 0, 0);
    disk.put_file("stage_1_1", old_stage);
    for (int i = 0; i < 50; ++i) {
      const std::string name = ".stage_1_1.new-" + std::string(1, static_cast<char>('a' + i % 26)) +
                               std::to_string(10000 + i);
      disk.put_file(name, "their text\n", 0644);
      disk.give(name, memory_disk::someone_else, memory_disk::someone_else);
    }
    const std::vector<std::string> told = next_run(disk);
    if (owns_directory) {
      EXPECT_EQ(told,
                std::vector<std::string>{"stage_1_1: 50 named as a save's leftovers, not this "
                                         "user's own, were removed: colleague's"});
      EXPECT_EQ(disk.paths(), (std::vector<std::string>{".", "stage_1_1"}));
      continue;
    }
    ASSERT_EQ(told.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(told[i].rfind("stage_1_1: left .stage_1_1.new-", 0), 0u) << told[i];
    EXPECT_EQ(told[3],
              "stage_1_1: 47 more named as a save's leftovers stay, which this user may "
              "not remove here: colleague's");
  }
}

// A team member's 'r' of a colleague's stage cannot give a new file the
// colleague's owner: the stage is rewritten in place, its old bytes kept in
// the record until the new ones are stored, and nothing is left.
TEST(StageFile, AMembersRewriteKeepsTheOldStageInItsRecordUntilStored) {
  memory_disk disk;
  std::optional<save_record> seen;
  std::string err;
  EXPECT_EQ(run_save(disk, saves[6], &err,
                     [&](memory_disk& d) {
                       d.call_between_operations([&] {
                         if (!seen && !d.log().empty() && d.log().back() == "write_at")
                           seen = record_at(d, "stage_1_1");
                       });
                     }),
            save_result::saved)
      << err;
  disk.call_between_operations({});
  EXPECT_EQ(disk.file("stage_1_1"), in_text_mode(new_stage));
  EXPECT_EQ(disk.at("stage_1_1")->owner, memory_disk::someone_else);
  ASSERT_TRUE(seen.has_value()) << "no record on the stage as it was overwritten";
  EXPECT_EQ(seen->old_bytes, old_stage);
  EXPECT_EQ(seen->added, in_text_mode(new_stage)) << "the bytes the stage is to hold";
  EXPECT_EQ(seen->saver, memory_disk::this_user);
  EXPECT_FALSE(disk.at("stage_1_1")->record);
  EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
}

// A record an earlier save cut short left on the stage is finished before
// a save that changes the stage in place, as the next run would, so that
// nothing undoes the new save later.
TEST(StageFile, ARecordLeftOnTheStageIsFinishedBeforeTheSave) {
  for (const save_case* c : {&rewriting, &adding}) {
    SCOPED_TRACE(c->name);
    save_case cut_short = *c;
    cut_short.make = [](memory_disk& d) {
      // A colleague's rewrite, cut short as it wrote.
      save_record r;
      r.kind = save_record::change::rewrite;
      r.saver = memory_disk::someone_else;
      r.old_size = old_stage.size();
      r.old_hash = hash_of(old_stage, r.version);
      r.old_bytes = old_stage;
      r.added = "speed: 60\n";
      d.put_file("stage_1_1", "speed: 60\n" + old_stage.substr(10), 0644, 2);
      d.put_record("stage_1_1", encode(r));
    };
    memory_disk disk;
    std::string err;
    std::vector<std::string> notes;
    EXPECT_EQ(run_save(disk, cut_short, &err, {}, &notes), save_result::saved) << err;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("was put back"), std::string::npos) << notes[0];
    EXPECT_EQ(disk.file("stage_1_1"), c->saved);
    EXPECT_FALSE(disk.at("stage_1_1")->record);
  }
}

// Where no records are kept, an addition goes on without one; a rewrite in
// place cannot, and the stage stays as it was.
TEST(StageFile, WithoutRecordsAnAdditionGoesOnAndARewriteIsRefused) {
  memory_disk disk;
  std::string err;
  EXPECT_EQ(run_save(disk, adding, &err, [](memory_disk& d) { d.keep_no_records(); }),
            save_result::saved)
      << err;
  EXPECT_EQ(disk.file("stage_1_1"), adding.saved);

  // Nor does the system set one on a stage that takes only additions, from
  // which a failed one cannot be cut back either: that is told.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "append-only, failing" : "append-only");
    memory_disk append_only;
    const save_result told = run_save(append_only, adding, &err, [fails](memory_disk& d) {
      d.set_append_only("stage_1_1");
      if (fails) d.fail("sync", "Input/output error");
    });
    EXPECT_EQ(told, fails ? save_result::damaged : save_result::saved) << err;
    if (!fails) {
      EXPECT_EQ(append_only.file("stage_1_1"), adding.saved);
    }
    EXPECT_FALSE(append_only.at("stage_1_1")->record);
  }

  // The stage loses its other name after the dialogue's first look, and a
  // rename stands in for it: no record needed.
  memory_disk replaced;
  EXPECT_EQ(run_save(replaced, replacing, &err, [](memory_disk& d) { d.keep_no_records(); }),
            save_result::saved);

  // After the dialogue's first look, the stage gains another name, or its
  // directory stops taking new files: neither way of saving it is left,
  // and the reason says what keeps the replace from it.
  const struct {
    const char* name;
    std::function<void(memory_disk&)> change;
    std::string reason;
  } changes[] = {
      {"another name", [](memory_disk& d) { d.put_hard_link("second", "stage_1_1"); },
       linked_without_records},
      {"a directory that takes no new files", [](memory_disk& d) { d.put_directory(".", 0555); },
       no_new_file_here},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    memory_disk changed;
    changed.keep_no_records();
    changed.put_file("stage_1_1", old_stage);
    stage_file file(changed, changed);
    ASSERT_TRUE(file.open_for_create(&err));
    file.write_fragment(new_stage);
    c.change(changed);
    EXPECT_EQ(file.close(&err), save_result::unchanged);
    EXPECT_EQ(err, c.reason);
    EXPECT_EQ(changed.file("stage_1_1"), old_stage);
    EXPECT_EQ(changed.open_files(), 0);
  }
}

// A stage too large for its record, in a directory that takes no new file:
// no copy can be made, and the stage is not rewritten.
TEST(StageFile, ALargeStageThatCannotBeCopiedIsNotRewritten) {
  memory_disk disk;
  std::string err;
  EXPECT_EQ(
      run_save(disk, through_a_copy, &err, [](memory_disk& d) { d.put_directory(".", 0555); }),
      save_result::unchanged);
  EXPECT_EQ(err,
            "the old stage is too large for its record, and its directory takes no new file for "
            "a copy");
  EXPECT_EQ(disk.file("stage_1_1"), large_stage);
}

// Another program changed the stage while the dialogue ran: 'r' replaces
// it, as asked, and says so; 'o' adds to it, as always.
TEST(StageFile, AChangeByAnotherProgramThatIsReplacedIsTold) {
  for (const save_case* c : {&replacing, &adding}) {
    SCOPED_TRACE(c->name);
    memory_disk disk;
    std::string err;
    std::vector<std::string> notes;
    EXPECT_EQ(run_save(
                  disk, *c, &err, [](memory_disk& d) { d.put_file("stage_1_1", "speed: 130\n"); },
                  &notes),
              save_result::saved);
    if (c->h == how::create) {
      EXPECT_EQ(notes, std::vector<std::string>{
                           "stage_1_1 had been changed by another program since this dialogue "
                           "began; that change was replaced"});
      EXPECT_EQ(disk.file("stage_1_1"), in_text_mode(new_stage));
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{});
      EXPECT_EQ(disk.file("stage_1_1"), "speed: 130\n" + in_text_mode(addition));
    }
  }
}

// Where no one watches the save's wait (no terminal: cron, a script), a
// lock or a lease held longer than unwatched_wait ends it, the stage
// unchanged and the holder named; one let go sooner is waited for. At a
// terminal the save waits as long as the holder holds.
TEST(StageFile, AWaitNoOneWatchesEnds) {
  const int past = unwatched_wait_tries + 50;
  const struct {
    const char* name;
    bool watched;
    bool lease;  // a lease, where not the lock
    int tries;
    save_result result;
  } cases[] = {
      {"the lock held past the bound, unwatched", false, false, past, save_result::unchanged},
      {"a lease held past the bound, unwatched", false, true, past, save_result::unchanged},
      {"the lock let go in time, unwatched", false, false, unwatched_wait_tries - 50,
       save_result::saved},
      {"the lock held past the bound, at a terminal", true, false, past, save_result::saved},
      {"a lease held past the bound, at a terminal", true, true, past, save_result::saved},
  };
  for (const auto& c : cases) {
    for (const save_case* s : {&adding, &replacing}) {
      // A replace opens the stage only to read, which breaks no lease; on
      // Windows the lease stands for a holder that shares reading alone,
      // which keeps every save from the stage.
      if (c.lease && s == &replacing && !memory_disk().can().sharing_modes) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + s->name);
      memory_disk disk;
      std::string err;
      disk.watch(c.watched);
      const save_result told = run_save(disk, *s, &err, [&c](memory_disk& d) {
        if (c.lease) {
          d.hold_lease_elsewhere("stage_1_1", c.tries);
        } else {
          d.hold_lock_elsewhere("stage_1_1", c.tries);
        }
      });
      EXPECT_EQ(told, c.result) << err;
      EXPECT_EQ(disk.file("stage_1_1"), c.result == save_result::saved ? s->saved : *s->old);
      if (c.result == save_result::saved) continue;
      // The lock is another save's; a lease another program's.
      const std::string held_by = c.lease ? "another program" : "another save of this program";
      EXPECT_EQ(err.rfind(held_by + " held it for 60 s, and no one watches this wait", 0), 0u)
          << err;
      if (!c.lease) {
        EXPECT_NE(err.find("(process "), std::string::npos) << err;
      }
      EXPECT_FALSE(disk.holds_a_lock());
    }
  }
}

// Earlier development builds took turns on a lock file beside the stage.
// It is an ordinary file now: held by another program, it delays no save,
// is never named, and stays as it was; no save makes one.
TEST(StageFile, AnEarlierBuildsLockFileIsAnOrdinaryFile) {
  for (const save_case* c : {&adding, &rewriting, &through_a_copy, &replacing}) {
    SCOPED_TRACE(c->name);
    for (const bool planted : {true, false}) {
      memory_disk disk;
      std::string err;
      std::vector<std::string> notes;
      EXPECT_EQ(run_save(
                    disk, *c, &err,
                    [planted](memory_disk& d) {
                      if (!planted) return;
                      d.put_file(".stage_1_1.lock", "theirs", 0644);
                      d.hold_lock_elsewhere(".stage_1_1.lock", 1000000);
                    },
                    &notes),
                save_result::saved)
          << err;
      EXPECT_EQ(notes, std::vector<std::string>{});
      EXPECT_EQ(disk.file("stage_1_1"), c->saved);
      if (planted)
        EXPECT_EQ(disk.file(".stage_1_1.lock"), "theirs");
      else
        EXPECT_FALSE(disk.at(".stage_1_1.lock")) << "a save made a lock file";
    }
  }
}

#ifndef _WIN32
// Replaces share their turn: another program's replace may put its stage
// in place of the one this save opened before this save looks at it. The
// file it opened then has no name left, and is no stage to rewrite in
// place: the save starts again on the stage now there, replaces it, and
// says so.
TEST(StageFile, AReplaceWhoseStageWasJustReplacedStartsAgainOnTheNewOne) {
  memory_disk disk;
  std::string err;
  std::vector<std::string> notes;
  bool replaced = false;
  EXPECT_EQ(run_save(
                disk, replacing, &err,
                [&](memory_disk& d) {
                  d.call_between_operations([&] {
                    if (replaced || d.log().empty() || d.log().back() != "try_shared_lock") return;
                    replaced = true;
                    std::string ignored;
                    d.put_file("theirs", "their stage\n");
                    d.rename("theirs", "stage_1_1", &ignored);
                  });
                },
                &notes),
            save_result::saved)
      << err;
  EXPECT_TRUE(replaced);
  EXPECT_EQ(disk.file("stage_1_1"), replacing.saved);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "stage_1_1 had been changed by another program since this dialogue "
                       "began; that change was replaced"}));
  EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
}
#endif

#ifndef _WIN32
// Another replace may put its stage in the place of the one a replace
// holds, and a third run's start take its turn on that one: the held
// replace's new stage is its own from its making to its rename, and that
// start leaves it, unnamed, wherever it comes between them; the held
// replace then saves. A new file made with a name is held from the call
// after its making.
TEST(StageFile, AnotherRunsStartLeavesAHeldReplacesNewStage) {
  for (const bool unnamed : {true, false}) {
    bool renamed = false;
    for (int at = 1; !renamed && at < 200; ++at) {
      SCOPED_TRACE(std::string(unnamed ? "made with no name" : "made with a name") +
                   ", the other run's start at call " + std::to_string(at) + " after its making");
      memory_disk disk;
      if (!unnamed) disk.make_no_unnamed_files();
      std::string err;
      int since_made = -1;
      bool inside = false;
      std::vector<std::string> told;
      const save_result result = run_save(disk, replacing, &err, [&](memory_disk& d) {
        d.call_between_operations([&] {
          if (inside || d.log().empty()) return;
          const std::string& last = d.log().back();
          if (since_made < 0 && last == (unnamed ? "make_unnamed" : "hold_as_own")) since_made = 0;
          if (since_made < 0 || ++since_made != at) return;
          renamed = std::count(d.log().begin(), d.log().end(), "rename") > 0;
          if (renamed) return;
          inside = true;
          std::string ignored;
          d.put_file("theirs", "their stage\n");
          d.rename("theirs", "stage_1_1", &ignored);
          told = next_run(d);
          inside = false;
        });
      });
      disk.call_between_operations({});
      if (renamed) break;
      EXPECT_EQ(result, save_result::saved) << err;
      EXPECT_EQ(told, std::vector<std::string>{});
      EXPECT_EQ(disk.file("stage_1_1"), replacing.saved);
      EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
    }
    EXPECT_TRUE(renamed) << "the save never reached its rename";
  }
}
#endif

// What a save makes beside the stage, a replace's new stage or a rewrite's
// copy of the old one, is held as the save's own whenever it has a name: a
// run's start that reached it would leave it. On Windows a replace lets go
// of its new stage as it closes it before the rename, under the stage's
// lock, which no replace shares there.
TEST(StageFile, WhatASaveMakesBesideTheStageIsHeldAsItsOwn) {
#ifdef _WIN32
  const std::vector<const save_case*> cases = {&through_a_copy};
#else
  const std::vector<const save_case*> cases = {&replacing, &through_a_copy};
#endif
  for (const save_case* c : cases) {
    SCOPED_TRACE(c->name);
    memory_disk disk;
    std::string err;
    int seen = 0;
    bool inside = false;
    std::vector<std::string> unheld;
    EXPECT_EQ(run_save(disk, *c, &err,
                       [&](memory_disk& d) {
                         d.call_between_operations([&] {
                           if (inside || d.log().empty()) return;
                           inside = true;
                           const std::string after = d.log().back();
                           for (const std::string& path : d.paths()) {
                             if (what_is("stage_1_1", path) == beside::something_else) continue;
                             ++seen;
                             disk::facts opened;
                             std::string why;
                             if (d.probe_own_lock(path, &opened, &why) != disk::own_lock::held)
                               unheld.push_back(path + " after " + after);
                           }
                           inside = false;
                         });
                       }),
              save_result::saved)
        << err;
    disk.call_between_operations({});
    EXPECT_GT(seen, 0) << "nothing beside the stage was ever seen";
    EXPECT_EQ(unheld, std::vector<std::string>{});
  }
}

// A link in a directory that others may write is followed only where it is
// the user's own or the directory's owner's; on Windows none is.
TEST(StageFile, OnlyALinkTheUserMayTrustIsFollowed) {
  struct link_case {
    const char* name;
    long long link_owner;
    unsigned directory_mode;
    bool followed;
  } cases[] = {
      {"another user's link in a directory only its owner writes", memory_disk::someone_else, 0755,
       true},
      {"the user's own link in a directory the team writes", memory_disk::this_user, 0775, true},
      {"another user's link in a directory the team writes", memory_disk::someone_else, 0775,
       false},
      {"another user's link in a sticky directory anyone writes", memory_disk::someone_else, 01777,
       false},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    disk.put_directory("team", c.directory_mode);
    disk.put_file("team/mine", old_stage);
    disk.put_link("team/stage_1_1", "mine");
    disk.give("team/stage_1_1", c.link_owner, c.link_owner);
    disk.put_link("stage_1_1", "team/stage_1_1");
    stage_file file(disk, disk);
    std::string err;
    const std::optional<std::string> refused =
        through_a_link(c.followed ? std::nullopt
                                  : std::optional<std::string>(
                                        "a symbolic link owned by someone else, in a directory "
                                        "others may write, which is not followed: Permission "
                                        "denied"));
    EXPECT_EQ(file.open_for_create(&err), !refused) << err;
    if (refused) {
      EXPECT_EQ(err, *refused);
    }
  }
}

// A link that someone else swaps in for the stage while a save runs, in a
// directory others may write, is never written through: the file it leads
// to stays as it was, whenever the swap comes.
TEST(StageFile, ALinkSwappedInDuringTheSaveIsNotWrittenThrough) {
  for (const save_case* c : {&replacing, &adding, &rewriting}) {
    for (const char* after : {"open", "try_lock", "look_open", "look", "write_record", "write_at",
                              "give_name", "sync"}) {
      SCOPED_TRACE(std::string(c->name) + ", swapped after " + after);
      memory_disk disk;
      std::string err;
      bool swapped = false;
      run_save(disk, *c, &err, [&](memory_disk& d) {
        d.put_directory(".", 0775);
        d.put_file("private", "my own file", 0600);
        d.call_between_operations([&] {
          if (swapped || d.log().empty() || d.log().back() != after) return;
          swapped = true;
          std::string ignored;
          d.rename("stage_1_1", "moved", &ignored);
          d.put_link("stage_1_1", "private");
          d.give("stage_1_1", memory_disk::someone_else, memory_disk::someone_else);
        });
      });
      disk.call_between_operations({});
      EXPECT_EQ(disk.file("private"), "my own file");
    }
  }
}

TEST(StageFile, NothingIsWrittenWithoutAnOpen) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  stage_file file(disk, disk);
  file.write_fragment(new_stage);
  std::string err;
  EXPECT_EQ(file.close(&err), save_result::saved);
  EXPECT_EQ(disk.file("stage_1_1"), old_stage);
  EXPECT_TRUE(disk.log().empty());
}

TEST(StageFile, ValuesTakeThePlaceOfPercentD) {
  memory_disk disk;
  stage_file file(disk, disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err));
  for (const char* fragment : {"speed: %d\n", "%d-", "%d, 1-1\n", " %d", "no value"})
    file.write_fragment(fragment, 2700);
  EXPECT_EQ(file.close(&err), save_result::saved);
  EXPECT_EQ(disk.file("stage_1_1"), in_text_mode("speed: 2700\n2700-2700, 1-1\n 2700no value"));
}

auto fields_of(const save_record& r) {
  return std::tie(r.version, r.kind, r.saver, r.time, r.old_size, r.old_hash, r.added, r.old_bytes,
                  r.copy, r.copy_device, r.copy_inode);
}

// Each kind of record is read back as it was made, of this version by
// encode(), of 4.0 as 4.0 wrote it; and each is made again byte for byte.
TEST(SaveRecord, ReadsBackEachKindOfEachVersion) {
  save_record added;
  added.kind = save_record::change::addition;
  added.saver = 1234;
  added.time = 1798372800;
  added.old_size = old_stage.size();
  added.added = addition;
  save_record kept = added;
  kept.kind = save_record::change::rewrite;
  kept.old_bytes = old_stage;
  kept.added = new_stage;
  save_record copied = kept;
  copied.old_bytes.clear();
  copied.old_size = large_stage.size();
  copied.copy = ".stage_1_1.old-abc123";
  copied.copy_device = 66306;
  copied.copy_inode = 1234567;
  save_record no_id = kept;
  no_id.saver = -1;  // a save where the system has no user ids (Windows)
  const struct {
    const char* name;
    save_record record;
    std::string old;  // the old stage, which a rewrite's hash is of
  } cases[] = {{"an addition", added, ""},
               {"a rewrite holding the old stage", kept, old_stage},
               {"a rewrite whose old stage is in a copy", copied, large_stage},
               {"a rewrite by a saver with no user id", no_id, old_stage}};
  for (const auto& c : cases) {
    for (bool of_4_0 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (of_4_0 ? ", of 4.0" : ""));
      save_record r = c.record;
      r.version = of_4_0 ? 1 : record_version;
      if (r.kind == save_record::change::rewrite) r.old_hash = hash_of(c.old, r.version);
      const std::string bytes = of_4_0 ? record_of_4_0(r, c.old) : encode(r);
      EXPECT_EQ(bytes.substr(0, 2), of_4_0 ? "1 " : "2 ");
      save_record back;
      std::string why;
      ASSERT_TRUE(decode(bytes, &back, &why)) << why;
      EXPECT_TRUE(fields_of(back) == fields_of(r)) << bytes;
      EXPECT_EQ(encode(back), bytes);
    }
  }
}

// Nothing but a record this program made, or 4.0 did, is taken for one: not
// one whose hash is another version's, nor one whose lengths, added, wrap.
TEST(SaveRecord, ReadsNothingElse) {
  save_record r;
  r.kind = save_record::change::rewrite;
  r.saver = 1234;
  r.time = 1798372800;
  r.old_bytes = old_stage;
  r.old_size = old_stage.size();
  r.old_hash = hash_of(old_stage, r.version);
  r.added = new_stage;
  const std::string bytes = encode(r);
  const std::string of_4_0 = record_of_4_0(r, old_stage);
  const std::string header = bytes.substr(0, bytes.find('\n'));
  const std::string payload = bytes.substr(header.size());
  // An old stage of the largest length, whose sum with the new one's wraps
  // to the payload's: the old stage "abcd", then nothing.
  auto wrapping = [](int version, std::uint64_t hash) {
    return std::to_string(version) + " r 1234 1798372800 18446744073709551615 " + hex(hash) +
           " 5\nabcd";
  };
  const std::string broken[] = {
      "",
      bytes.substr(0, bytes.size() - 1),                      // cut short
      bytes + "x",                                            // longer than it says
      "3" + bytes.substr(1),                                  // another format
      std::string(bytes).replace(2, 1, "x"),                  // no such change
      header + " 7" + payload,                                // a word too many
      std::string(bytes).replace(header.size() + 1, 1, "$"),  // the old stage not its hash
      std::string(bytes).replace(bytes.find(" 1234 "), 6, " -1234 "),
      "2" + of_4_0.substr(1),  // this version's, with 4.0's hash
      "1" + bytes.substr(1),   // 4.0's, with this version's hash
      wrapping(1, fnv1a("abcd")),
      wrapping(record_version, hash_of("abcd", record_version)),
  };
  for (const std::string& b : broken) {
    save_record back;
    std::string why;
    EXPECT_FALSE(decode(b, &back, &why)) << b;
    EXPECT_FALSE(why.empty());
  }
}

// Each version's hash is the one its records were written with, by any
// build: FNV-1a's published values, and those of XXH64's reference
// implementation; each path through XXH64's tail is taken.
TEST(SaveRecord, EachVersionsHashIsTheFormatsOwn) {
  const struct {
    int version;
    std::string bytes;
    std::uint64_t hash;
  } cases[] = {
      {1, "", 0xcbf29ce484222325ULL},
      {1, "a", 0xaf63dc4c8601ec8cULL},
      {1, old_stage, 0xdd2ed6eb3fb2665bULL},
      {2, "", 0xef46db3751d8e999ULL},
      {2, "a", 0xd24ec4f1a98c6e5bULL},
      {2, "abc", 0x44bc2cf5ad770999ULL},
      {2, old_stage, 0xb72720972ef31349ULL},                         // a stripe and a byte
      {2, old_stage + new_stage + addition, 0xcbe3bea3152049e5ULL},  // and 8, 4, 1
      {2, large_stage, 0xd83c4980eeeb8acbULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hash_of(c.bytes, c.version), c.hash) << c.version << " " << c.bytes.size();
}

// A stage is hashed as it is read, in pieces: wherever they split it, the
// hash is the one of all its bytes at once.
TEST(SaveRecord, AHashInPiecesIsTheHashOfTheWhole) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i * 131 + 7);
  for (int version : {1, record_version}) {
    for (std::size_t size : {0, 1, 7, 8, 31, 32, 33, 64, 65, 100, 200}) {
      const std::string_view all(bytes.data(), size);
      const std::uint64_t whole = hash_of(all, version);
      stage_hash bytewise(version);
      for (char c : all) bytewise.add(std::string_view(&c, 1));
      EXPECT_EQ(bytewise.value(), whole) << version << " byte by byte, " << size;
      for (std::size_t a = 0; a <= size; ++a) {
        for (std::size_t b = a; b <= size; ++b) {
          stage_hash hash(version);
          hash.add(all.substr(0, a));
          hash.add(all.substr(a, b - a));
          hash.add(all.substr(b));
          ASSERT_EQ(hash.value(), whole)
              << version << " split at " << a << ", " << b << " of " << size;
        }
      }
    }
  }
}

}  // namespace

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stage/disk.h"
#include "stage/save_result.h"

// The one file the program writes, "stage_1_1" in the working directory.
//
// An action opens it, writes fragments and closes it. The file on disk
// changes only at close(): until then the fragments are held here, so an
// action that never reaches close() (input ended, Ctrl-C, a crash) leaves
// the stage exactly as it was, or still missing. Opening checks that the
// file can be saved, changing nothing, so that the dialogue can tell the
// user at once.
//
// close() never leaves the file half-written: a new stage is written to a
// temporary beside it, given all the old one was to its users, put on
// stable storage and renamed over it; an addition goes to the end in one
// write and is cut back off if anything fails. Where a temporary cannot
// stand in for the stage (other hard links, an owner or an access list it
// cannot be given, a rename refused), the stage is rewritten in place:
// first a complete copy of the old stage is put on stable storage beside
// it, under a name that says so, and removed only once the new stage is
// stored. Should the program die or the power fail in between, the next
// run puts the old stage back from that copy before its first question
// (finish_cut_short_saves()). Only where no copy can be made (a directory
// that takes no new files) can a rewrite be torn. Saves of several
// programs take turns, and each works on the file it checked.
class stage_file {
 public:
  static constexpr char name[] = "stage_1_1";

  // What a save tells on the way, which is not a failure: that it waits
  // for another program, or goes on without a lock.
  using note_call = std::function<void(const std::string& note)>;

  explicit stage_file(disk& on, note_call notes = nullptr) : disk_(on), notes_(std::move(notes)) {}

  // Under the lock, finishes what a save that was cut short left beside the
  // stage: the old stage is put back from a copy a rewrite in place left,
  // and this user's temporaries that no save owns any longer are removed.
  // A copy that cannot be trusted is left alone. One line each for what
  // the user should know.
  std::vector<std::string> finish_cut_short_saves();

  // Prepare to replace the whole file, or to add to its end (creating it
  // when missing, even if nothing is added). False, with the reason in
  // *err, when it could not be saved.
  bool open_for_create(std::string* err) { return open(mode::create, err); }
  bool open_for_append(std::string* err) { return open(mode::append, err); }

  // Adds one fragment; a "%d" in it is replaced by value.
  void write_fragment(std::string_view fragment, int value = 0);

  // Saves everything written since the open; the reason goes in *err when
  // the result is not `saved`.
  save_result close(std::string* err);

 private:
  enum class mode { closed, create, append };

  // The stage as a save finds it under the lock: where it is, what it is,
  // and the file opened to change it, where it exists.
  struct target {
    std::string path;
    disk::facts facts;
    disk::handle file = 0;
    bool opened = false;
    std::string not_rewritable;  // why it cannot be rewritten in place
  };

  bool open(mode m, std::string* err);
  // Where the stage's name leads; false, with the reason, where it is
  // through a link that is not to be followed.
  bool resolve(std::string* path, std::string* err);
  // Whether a stage `stage` describes at `path` can be saved in mode `m`;
  // false, with the reason, for one that cannot.
  bool acceptable(mode m, const std::string& path, const disk::facts& stage, std::string* err);
  // Resolves the name, waits for the lock beside the stage and makes sure
  // the name still leads to where it did; *looked gets what a look at the
  // name found, where that was the stage itself. False when nothing can be
  // saved. Without `wait`, only a lock that is free now is taken, and false
  // also where there is none.
  bool lock_stage(std::string* path, std::optional<disk::facts>* looked, bool wait,
                  std::string* err);
  // Looks at the stage under the lock (unless `looked` did) and opens it as
  // the save needs it.
  bool take_stage(mode m, const std::string& path, const std::optional<disk::facts>& looked,
                  target* stage, std::string* err);
  // Opens the stage to be rewritten in place, where it can be and is not
  // open yet.
  void open_to_rewrite(target& stage);
  save_result save(mode m, target& stage, std::string* err);
  save_result replace(target& stage, std::string* err);
  // When no temporary can stand in for the stage (`why`): an existing one is
  // rewritten in place, a missing one stays missing. `note` tells of a
  // temporary that could not be removed.
  save_result without_temporary(target& stage, const std::string& why, const std::string& note,
                                std::string* err);
  // A temporary made already, which can serve as the copy.
  struct spare {
    disk::handle file;
    std::string name;
  };
  save_result rewrite(target& stage, std::string* err, spare* temporary = nullptr);
  // The rewrite where a copy of the old stage is stored beside it first.
  save_result rewrite_with_copy(target& stage, const std::string& copy, std::string* err);
  // The rewrite where no copy can be made: the old bytes are held here.
  save_result rewrite_without_copy(target& stage, std::string* err);
  // Makes the copy of the old stage at `copy`, on stable storage under its
  // name. False, with the reason, when none could be made; *no_room tells
  // that the directory takes no new file.
  bool make_copy(target& stage, const std::string& copy, spare* made_already, bool* no_room,
                 std::string* err);
  // Whether `file` holds exactly `bytes`, read back a part at a time.
  bool holds(disk::handle file, std::string_view bytes);
  save_result append(target& stage, std::string* err);
  // Removes a temporary that is not needed; false, with a note naming it in
  // *note, when it stays.
  bool discard(const std::string& temporary, std::string* note);
  // Puts the copy at `copy` back as the stage at `path`.
  std::string put_back_copy(const std::string& path, const std::string& copy);
  void tell(const std::string& note) const;
  // What a disk calls while it waits: one line, `what` after the stage's
  // name, and the holder where it is known.
  disk::waiting_call told_once(const char* what) const;

  disk& disk_;
  note_call notes_;
  mode mode_ = mode::closed;  // how close() will change the file
  std::string pending_;       // fragments written since the open
};

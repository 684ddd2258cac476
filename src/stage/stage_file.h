#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stage/disk.h"
#include "stage/save_record.h"
#include "stage/save_result.h"

class save_guard;

// The one file the program writes, "stage_1_1" in the working directory.
//
// An action opens it, writes fragments and closes it. The file on disk
// changes only at close(): until then the fragments are held here, so an
// action that never reaches close() (input ended, Ctrl-C, a crash) leaves
// the stage exactly as it was, or still missing. Opening checks, changing
// nothing, that the file can be saved, so that the dialogue can tell the
// user at once. How close() saves, and what the next run does where a save
// was cut short, is told once, at the top of stage_file.cpp.
class stage_file {
 public:
  static constexpr char name[] = "stage_1_1";

  // What the stage file tells on the way, which is not a failure: that a
  // save waits for another program, or that it replaced another program's
  // change.
  using note_call = std::function<void(const std::string& note)>;

  explicit stage_file(disk& on, note_call notes = nullptr);

  // Whether there is a stage on `on`: the name, or the file its links lead
  // to (something where a link is not to be followed).
  static bool exists(disk& on);

  // Before the menu: finishes what saves cut short left on and beside the
  // stage. One line each for what the user should know.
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
  // The ways of saving, chosen by choose_way().
  enum class way { new_file, replace, rewrite, addition };

  // The stage as a save holds it: where it is, the file open and locked,
  // and what a look at it under the lock found.
  struct held_stage {
    std::string path;
    disk::handle file = 0;
    disk::facts facts;
    // Opened to read and write beside `file` where a record must be
    // finished through an addition's; closed with it, as closing either
    // lets go of the lock.
    disk::handle second = 0;
    bool has_second = false;
    bool shared = false;  // opened to read, its turn shared with other replaces
    // A new stage the save made beside it and could not remove: told with
    // how the save ended.
    std::string left;
  };
  // How a save's reach for the stage ended.
  enum class reached { held, missing, again, failed };

  bool open(mode m, std::string* err);
  // One check of the stage, for open(); first_look_ is what it found.
  bool open_once(mode m, std::string* err);
  // Where the stage's name leads, following the links that are to be
  // followed, and what is there.
  bool resolve(std::string* path, disk::facts* found, std::string* err);
  // Whether a stage `found` describes at `path` can be saved in mode `m`.
  bool acceptable(mode m, const std::string& path, const disk::facts& found, std::string* err);
  // Whether a new file could stand in for the stage `found` describes,
  // with all it is to its users.
  bool replaceable(const disk::facts& found);
  way choose_way(mode m, const held_stage& stage);

  // Opens and locks the stage, and looks at it again under the lock.
  reached reach(mode m, held_stage* stage, std::string* err);
  // Closes the stage a save waited for and found replaced, once the save
  // has its turn on another (or ends).
  void drop_passed();
  // Where other programs' saves wait for the turn `stage` holds: lets go of
  // it, and true; the save then waits, a second at the most, until each
  // of them has its turn (wait_for_waiting()), before it closes the stage.
  bool let_waiting_go_first(const held_stage& stage);
  void wait_for_waiting(const held_stage& stage);
  // Whether the stage `stage` holds may be written, as at the dialogue's
  // start.
  bool writable(const held_stage& stage, std::string* err);
  // Where a replace must rewrite the stage in place after all: the stage
  // opened to read and write too, and its turn taken for this save alone.
  bool take_own_turn(held_stage& stage, std::string* err);
  // Saves the stage that reach() holds, the way choose_way() picks.
  save_result save_held(mode m, held_stage& stage, save_guard& guard, std::string* err);
  // Where a record of another save is on the stage: finishes it first.
  bool finish_first(held_stage& stage, std::string* err);
  // Where the stage's name may not be stored yet: stores it, or makes
  // *result not_durable.
  void store_name(const held_stage& stage, save_result* result, std::string* err);
  // Whether the file system of the stage at `path` keeps records.
  bool records_kept(const std::string& path, std::string* err);
  // The ways of saving, each a list of its steps.
  save_result make_new(const std::string& path, bool* taken, std::string* err);
  // *in_place where the stage is to be rewritten in place instead, and
  // *kept_open where that is because another program kept the stage open.
  save_result replace(held_stage& stage, const disk::facts& dir, bool* in_place, bool* kept_open,
                      std::string* err);
  save_result rewrite(held_stage& stage, std::string* err);
  save_result add(held_stage& stage, save_guard& guard, std::string* err);
  // What a failed rewrite or addition leaves, put back from `record`.
  save_result undo(held_stage& stage, const save_record& record, std::string* err);
  // Removes the record of a save that ended; false, with a note, where it
  // stays or its copy does.
  bool drop_record(held_stage& stage, const save_record& record, std::string* note);

  // Finishes a save cut short whose record is on the stage: what it did, in
  // one line, goes to *told where there is something to tell.
  // False, with why in *failed, where the record stays.
  bool finish_record(held_stage& stage, std::vector<std::string>* told, std::string* failed);
  // Removes, or names, what saves cut short left beside the stage; new
  // stages and copies only where `locked`: the stage's lock is held and no
  // record is on it.
  // `locked` takes the stage's lock, where it can be had, before anything
  // of a save's is removed.
  void clear_beside(const std::string& path, const std::function<bool()>& locked,
                    std::vector<std::string>* told);

  // Who and when, for the lines about a save cut short.
  std::string by_whom_when(const save_record& record);
  void tell(const std::string& note) const;
  // A note that the save waits (`what`, after the stage's name), told the
  // first time it is called, with the holder where the system names one.
  std::function<void(const std::string& holder)> wait_teller(const char* what) const;

  disk& disk_;
  note_call notes_;
  mode mode_ = mode::closed;       // how close() will change the file
  std::string pending_;            // fragments written since the open
  disk::facts first_look_;         // what the dialogue's open found
  bool readable_ = false;          // and whether it may be read
  bool replaced_another_ = false;  // a stage another replace put in while this one ran
  // The stage this save waited for, which another file replaced meanwhile:
  // kept open, and marked as waited for, until this save has its turn on
  // the file that took its place, so that the program that replaced it
  // lets this save go before its own next one.
  disk::handle passed_ = 0;
  bool has_passed_ = false;
};

#pragma once

#include <string>
#include <string_view>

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
// cannot be given, a directory that takes no new names or refuses the
// rename), the stage is rewritten in place, its old bytes kept to be put
// back should that fail. Saves of several programs into one directory take
// turns.
class stage_file {
 public:
  static constexpr char name[] = "stage_1_1";

  explicit stage_file(disk& on) : disk_(on) {}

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

  bool open(mode m, std::string* err);
  save_result save(mode m, const std::string& path, std::string* err);
  save_result replace(const std::string& path, bool existing, std::string* err);
  // When no temporary can stand in for the stage (`why`): an existing one is
  // rewritten in place, a missing one stays missing. `note` tells of a
  // temporary that could not be removed.
  save_result without_temporary(const std::string& path, bool existing, const std::string& why,
                                const std::string& note, std::string* err);
  save_result rewrite(const std::string& path, std::string* err);
  save_result append(const std::string& path, std::string* err);
  // Removes a temporary that is not needed; false, with a note naming it in
  // *note, when it stays.
  bool discard(const std::string& temporary, std::string* note);

  disk& disk_;
  mode mode_ = mode::closed;  // how close() will change the file
  std::string pending_;       // fragments written since the open
};

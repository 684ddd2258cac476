#pragma once

#include <ostream>
#include <string>
#include <string_view>

// The one file the program writes, "stage_1_1" in the working directory.
//
// An action opens it, writes fragments and closes it. The file on disk
// changes only at close(): until then the fragments are held here, so an
// action that never reaches close() (input ended, Ctrl-C, a crash) leaves
// the stage exactly as it was, or still missing. Opening checks that the
// file can be written, without changing it, so that the dialogue can tell
// the user at once. Failures are explained on the error stream.
class stage_file {
 public:
  static constexpr const char* name = "stage_1_1";

  explicit stage_file(std::ostream& err) : err_(err) {}

  // Prepare to replace the whole file, or to add to its end (creating it
  // when missing, even if nothing is added). False when it cannot be written.
  bool open_for_create() { return open(mode::create); }
  bool open_for_append() { return open(mode::append); }

  // Adds one fragment; a "%d" in it is replaced by value.
  void write_fragment(std::string_view fragment, int value = 0);

  // Puts everything written into the file on disk.
  void close();

 private:
  enum class mode { closed, create, append };

  bool open(mode m);
  void report(std::string_view what, int error_number);

  std::ostream& err_;         // where failures are explained
  mode mode_ = mode::closed;  // how close() will change the file
  std::string pending_;       // fragments written since the open
};

#pragma once

#include <string>
#include <string_view>

#include "stage/disk.h"

// The names of what a save may put beside the stage at `path`, each
// beginning with a dot and the stage's own name, as unfinished files do:
// ".stage_1_1.new-X" for a new stage and ".stage_1_1.old-X" for a copy of
// the old one, where X is six letters and digits.
std::string temporary_path(const std::string& path, std::string_view unique);
std::string new_stage_path(const std::string& path, std::string_view unique);
std::string copy_path(const std::string& path, std::string_view unique);

// What a name beside the stage at `path` is to the save.
enum class beside {
  new_stage,       // a new stage a save cut short left
  copy,            // a copy of an old stage
  something_else,  // nothing of the save's, whatever its name looks like
};
beside what_is(const std::string& path, const std::string& name);

// The longest name a file system gives a file: one beside the stage that
// would be longer cannot be made.
constexpr std::size_t longest_name = 255;

// Six letters and digits for the next name: different in each program,
// so that two programs saving at once seldom try the same name (and a
// name taken is tried again with the next).
std::string next_unique_name();

// Names a file beside the stage may try before giving up, and why it gave
// up: each one tried was taken.
constexpr int name_tries = 100;
constexpr const char* names_taken = "File exists";

// What make_beside() did.
enum class made_beside { done, failed, names_taken };

// A new file beside the stage at `path`, for a new stage or a copy: made
// with no name and `mode` where the system can; otherwise under a new
// stage's name, given in *named, readable by its maker alone until it is
// complete. A name taken is tried again with the next. It is held as this
// save's own (disk::hold_as_own()) from before it has a name where it is
// made with none, and at once otherwise, until it is closed: the start of
// another run leaves it alone.
made_beside make_beside(disk& d, const std::string& path, unsigned mode, disk::handle* file,
                        std::string* named, std::string* err);

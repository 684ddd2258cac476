#pragma once

#include <string>
#include <string_view>

// The name of a temporary beside `path`: ".stage_1_1.X" for "stage_1_1",
// with `unique` as X. It begins with a dot, as unfinished files do.
std::string temporary_path(const std::string& path, std::string_view unique);

// The lock file beside the stage at `path`, which its saves take turns on.
std::string lock_path(const std::string& path);

// The copy of the old stage at `path` that a rewrite in place keeps beside
// it until the new stage is stored.
std::string copy_path(const std::string& path);

// Six letters and digits for the next temporary's name, from `state`, which
// it moves on; seeded differently in each program, so that two programs
// saving at once seldom try the same name.
std::string next_unique_name(unsigned long long* state);

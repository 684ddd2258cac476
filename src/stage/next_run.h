#pragma once

#include <string>
#include <vector>

#include "stage/disk.h"
#include "stage/host.h"
#include "stage/save_record.h"
#include "stage/stage_lock.h"

// What the next run does where a save was cut short (by a kill, a signal or
// a power cut), before the menu, and what a save does where it finds
// another save's record under its lock. The steps are above each function
// in next_run.cpp.

// A save's record that stays on the stage once the save is done, and why.
inline constexpr const char* record_stays = "its record could not be removed from the stage: ";

// Before the menu: finishes what saves cut short left on and beside the
// stage. One line each for what the user should know.
std::vector<std::string> finish_cut_short_saves(disk& d, host& h);

// Finishes the save whose record is on the stage `stage` holds, its lock
// taken: what it did, in one line, goes to *told where there is something
// to tell. False, with why in *failed, where the record stays.
bool finish_record(disk& d, host& h, held_stage& stage, std::vector<std::string>* told,
                   std::string* failed);

// Removes the record of a save that ended, stored, then the copy it
// names; false, with a note, where the record stays (and its copy with
// it) or the copy does.
bool drop_record(disk& d, held_stage& stage, const save_record& record, std::string* note);

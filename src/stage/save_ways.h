#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "stage/disk.h"
#include "stage/save_guard.h"
#include "stage/save_result.h"
#include "stage/stage_lock.h"

// The ways of saving: stage_file::close() picks one for the stage its turn
// holds, and each is the list of its numbered steps, described above its
// function. Each tells its outcome; the reason goes in *err where it is
// not `saved`. What a way made beside the stage and could not remove goes
// to the held stage's `left`, told with the outcome.
//
// A new kind of save touches: a function here and its steps; the choice in
// stage_file::save_held(); what the next run makes of its record
// (next_run.cpp, where it keeps one); the tests' table of saves in
// src/stage/stage_file_test.cpp and tests/support/save_cases.cpp, the
// fuzzer's judgement of a save (tests/fuzz/menu_fuzzer.cpp); and the
// stage file's documents (docs/stage-file.md, the manual's DIAGNOSTICS).

// What every way works with.
struct save_job {
  disk& d;
  host& system;
  std::string_view bytes;  // the new stage, or the addition, as the platform writes text
  // A note on the way, a whole line.
  const std::function<void(const std::string& note)>& tell;
  save_guard& guard;
};

// Between a reason and a note that follows it.
inline constexpr const char* note_separator = "; ";
// Why a save stopped: its stage was no longer the file it held.
inline constexpr const char* stage_replaced = "another file took the stage's name during the save";
// Why a replace was not made, or the stage was rewritten in place instead.
inline constexpr const char* kept_open_by_another =
    "another program kept it open without letting it be replaced";
// Why a save that found another save's record could not finish it first.
inline constexpr const char* record_in_the_way = "a record of another save is still on the stage";

// Adds `note` to the notes of what a save could not remove.
void add_note(std::string* notes, const std::string& note);

// A new stage where there is none ('r', or 'o' and 'e' with nothing to add
// to) at `path`: *taken where another program made one meanwhile, and the
// save starts again on that one.
save_result make_new_stage(const save_job& job, const std::string& path, bool* taken,
                           std::string* err);

// How a replace ended where it did not replace.
struct replace_outcome {
  bool in_place = false;   // the stage is to be rewritten in place instead
  bool kept_open = false;  // because another program kept it open (Windows)
  // Another replace's stage took the name while this one ran: this one
  // replaced it.
  bool replaced_another = false;
  // Another program came to hold the stage so that it can be neither
  // replaced nor written (kept_from_every_save()): nothing was changed,
  // and the save reaches the stage again, to wait for that program.
  bool reach_again = false;
  // Why the directory took no new file for the replace, where it takes
  // none: told where the rewrite in place cannot be made either.
  std::string no_new_file;
};
// A new file in the place of the stage `stage` holds, in the directory
// `dir` describes.
save_result replace_stage(const save_job& job, held_stage& stage, const disk::facts& dir,
                          replace_outcome* outcome, std::string* err);

// The stage rewritten in place, every name keeping the file.
save_result rewrite_in_place(const save_job& job, held_stage& stage, std::string* err);

// The bytes added at the stage's end ('o', 'e').
save_result add_to_stage(const save_job& job, held_stage& stage, std::string* err);

// Where a record of another save is on the stage: finishes it first, as
// the next run would, telling what it did.
bool finish_first(const save_job& job, held_stage& stage, std::string* err);

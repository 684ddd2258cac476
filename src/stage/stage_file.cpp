#include "stage/stage_file.h"

#include "stage/name_store.h"
#include "stage/next_run.h"
#include "stage/rights_refusal.h"
#include "stage/save_guard.h"
#include "stage/save_ways.h"
#include "stage/stage_checks.h"
#include "stage/stage_lock.h"

namespace {

constexpr const char* moved_while_waiting = "the stage's name led elsewhere while the save waited";
constexpr const char* rewritten_for_holder =
    ": another program kept it open without letting it be replaced, so it was rewritten in "
    "place, and that program may have read it half written";
constexpr const char* changed_by_another =
    " had been changed by another program since this dialogue began; that change was replaced";

// The stage's bytes as the platform writes text: each "\n" CR LF on
// Windows.
std::string as_text(const std::string& bytes) {
#ifdef _WIN32
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
#else
  return bytes;
#endif
}

}  // namespace

stage_file::stage_file(disk& on, host& system, note_call notes)
    : disk_(on), host_(system), notes_(std::move(notes)) {}

bool stage_file::exists(disk& on) {
  std::string path;
  disk::facts found;
  std::string ignored;
  return !resolve_stage(on, &path, &found, &ignored) || found.what != disk::kind::missing;
}

std::vector<std::string> stage_file::finish_cut_short_saves() {
  return ::finish_cut_short_saves(disk_, host_);
}

void stage_file::tell(const std::string& note) const {
  if (notes_) notes_(note);
}

// -- The dialogue's first look --------------------------------------------

bool stage_file::open(mode m, std::string* err) {
  if (!disk_.can().replace_leaves_gap) return open_once(m, err);
  // A replace by another program may take the old stage away a moment
  // before the new one takes its name (Wine's ReplaceFileW does): a check
  // that failed on a stage gone or replaced since is made again, at most
  // stage_turn::reach_tries times.
  for (int tries = 1; !open_once(m, err); ++tries) {
    std::string path;
    disk::facts now;
    std::string ignored;
    if (tries == stage_turn::reach_tries || !resolve_stage(disk_, &path, &now, &ignored) ||
        unchanged_since(first_look_, now))
      return false;
  }
  return true;
}

// The first look checks the stage can be saved, changing nothing anyone can
// see: links are followed as resolve_stage() allows, a directory, FIFO or
// device is refused (so nothing ever blocks on one), a missing stage needs
// a directory that takes new names, and an existing one may_save().
bool stage_file::open_once(mode m, std::string* err) {
  mode_ = mode::closed;
  readable_ = false;
  pending_.clear();
  std::string path;
  disk::facts found;
  first_look_ = disk::facts{};
  if (!resolve_stage(disk_, &path, &found, err)) return false;
  first_look_ = found;
  if (!acceptable(disk_, m == mode::create, path, found, err)) return false;
  if (found.what == disk::kind::missing) {
    if (!may_make_beside(path, err)) return false;
  } else if (!may_save(m, path, found, err)) {
    return false;
  }
  mode_ = m;
  return true;
}

// A refusal for rights says, after the system's reason, what the rights
// lack for this user and what would help (rights_refusal.h).
bool stage_file::may_save(mode m, const std::string& path, const disk::facts& found,
                          std::string* err) {
  if (m == mode::append) {
    if (disk_.may(path, disk::use::write, err)) return true;
    *err += rights_lacking(disk_, host_, path, disk::use::write);
    return false;
  }
  if (disk_.may(path, disk::use::read_and_write, err)) {
    readable_ = true;
    return savable_whole(disk_, path, found, err);
  }
  // A stage that cannot be read can still be replaced, by a new file; one
  // no new file can stand in for is rewritten in place, which reads it.
  const bool replace = replaceable(disk_, path, found);
  if (!disk_.may(path, disk::use::write, err) || !replace) {
    *err +=
        rights_lacking(disk_, host_, path, replace ? disk::use::write : disk::use::read_and_write);
    return false;
  }
  return may_make_beside(path, err);
}

bool stage_file::may_make_beside(const std::string& path, std::string* err) {
  const std::string dir = directory_of(path);
  std::string why;
  if (disk_.may(dir, disk::use::make_names, &why)) return true;
  *err = cannot_create_in(path, why) + rights_lacking(disk_, host_, dir, disk::use::make_names);
  return false;
}

void stage_file::write_fragment(std::string_view fragment, int value) {
  if (mode_ == mode::closed) return;
  std::string_view::size_type at = fragment.find("%d");
  if (at == std::string_view::npos) {
    pending_ += fragment;
    return;
  }
  pending_ += fragment.substr(0, at);
  pending_ += std::to_string(value);
  pending_ += fragment.substr(at + 2);
}

// -- The save --------------------------------------------------------------

disk::access stage_file::reach_access(mode m) const {
  // A stage that a new file is to replace is opened only to read, and its
  // turn shared; one that is to be written into is opened to write, and
  // its turn its own. The stage's own name always fits beside it.
  if (m == mode::append) return disk::access::append;
  if (first_look_.what == disk::kind::regular && replaceable(disk_, name, first_look_))
    return disk::access::read;
  return readable_ ? disk::access::read_and_write : disk::access::write;
}

// The save:
// 1. The guard made: signals end the wait for a turn, and wait from the
//    save's first change (save_guard.h).
// 2. The stage reached (stage_turn::reach()), again where the name led
//    elsewhere, stage_turn::reach_tries times at the most.
// 3. Held: saved the way its look picks (save_held()); then the saves that
//    waited for this turn are let go first, where the system shows them.
//    Where a replace found that another program came to keep the stage
//    from every save, having changed nothing, the turn is let go of, the
//    signals that waited are taken, and the save reaches again, to wait
//    for that program.
// 4. Missing: a new stage made (make_new_stage()); where another program
//    made one meanwhile, the signals that waited are taken, and the save
//    reaches again, for that one.
// 5. The turn ended once the guard has: Ctrl-C ends the wait for the saves
//    let go first at once.
save_result stage_file::close(std::string* err) {
  if (mode_ == mode::closed) return save_result::saved;
  const mode m = mode_;
  mode_ = mode::closed;
  replaced_another_ = false;
  reach_again_ = false;
  pending_ = as_text(pending_);
  save_result result = save_result::unchanged;
  const note_call teller = [this](const std::string& note) { tell(note); };
  stage_turn turn(disk_, host_, teller);
  {
    save_guard guard;  // 1
    const save_job job{disk_, host_, pending_, teller, guard};
    for (int attempt = 0;; ++attempt) {
      if (attempt == stage_turn::reach_tries) {
        *err = moved_while_waiting;
        break;
      }
      const stage_turn::reached r = turn.reach(reach_access(m), m == mode::create, err);  // 2
      if (r == stage_turn::reached::failed) break;
      if (r == stage_turn::reached::again) continue;
      if (r == stage_turn::reached::held) {  // 3
        result = save_held(m, turn, job, err);
        if (reach_again_) {
          turn.end();
          guard.let_go();
          continue;
        }
        if (!turn.let_waiting_go_first()) turn.end();
        break;
      }
      bool taken = false;  // 4
      guard.hold();
      result = make_new_stage(job, turn.path(), &taken, err);
      if (!taken) break;
      guard.let_go();
    }
    guard.ended(result);
  }
  turn.end();  // 5
  pending_.clear();
  return result;
}

// Picking the way, for a stage held:
// 1. A replace where a new file can stand in for the stage, and the
//    directory gives up names (one that takes new names but gives none up,
//    chattr +a, would keep the new file's name for ever, were the rename
//    refused). Signals wait from here on.
// 2. Otherwise, or where the replace found it cannot stand in for the
//    stage, the stage is rewritten in place (save_in_place()). Where that
//    cannot keep a record, and the directory took no new file for the
//    replace, the directory's refusal is the reason.
// 3. What the save left beside the stage is told with its outcome.
// 4. An 'r' over a stage another program changed since the dialogue began
//    says so.
save_result stage_file::save_held(mode m, stage_turn& turn, const save_job& job, std::string* err) {
  held_stage& stage = turn.stage();
  const bool changed = !unchanged_since(first_look_, stage.facts);
  save_result result = save_result::unchanged;
  reach_again_ = false;
  replace_outcome replaced;
  replaced.in_place = m == mode::append || !replaceable(disk_, stage.path, stage.facts);
  if (!replaced.in_place) {  // 1
    disk::facts dir;
    if (!disk_.look(directory_of(stage.path), &dir, err)) return save_result::unchanged;
    replaced.in_place = dir.append_only;
    if (!replaced.in_place) {
      job.guard.hold();
      result = replace_stage(job, stage, dir, &replaced, err);
      replaced_another_ = replaced.replaced_another;
      reach_again_ = replaced.reach_again;
      if (reach_again_) return result;
    }
  }
  if (replaced.in_place && turn.take_alone(err))  // 2
    result = save_in_place(m, turn, job, replaced.kept_open, err);
  if (result == save_result::unchanged && !replaced.no_new_file.empty() && *err == no_records)
    *err = no_new_file_for_replace(stage.path, replaced.no_new_file);
  if (!stage.left.empty()) {  // 3
    if (result == save_result::saved) {
      result = save_result::saved_leaving_temporary;
      *err = stage.left;
    } else {
      *err += note_separator + stage.left;
    }
  }
  if (m == mode::create && (changed || replaced_another_) && changed_stage(result))  // 4
    tell(std::string(name) + changed_by_another);
  return result;
}

// In place, with the turn alone:
// 1. A record another save left is finished first, as the next run would
//    (an addition finds it as it sets its own).
// 2. The rewrite, signals waiting; or the addition, which holds them
//    itself once its record is set.
// 3. Where a holder kept a replace from the stage, that is told: a reader
//    may have seen the stage half written; or, where the rewrite could not
//    be made, why a rewrite was needed.
// 4. The stage's name stored, where a flush of it failed earlier.
save_result stage_file::save_in_place(mode m, stage_turn& turn, const save_job& job, bool kept_open,
                                      std::string* err) {
  held_stage& stage = turn.stage();
  save_result result = save_result::unchanged;
  if (m == mode::append) {
    result = add_to_stage(job, stage, err);    // 2
  } else if (finish_first(job, stage, err)) {  // 1
    job.guard.hold();
    result = rewrite_in_place(job, stage, err);                                              // 2
    if (kept_open && changed_stage(result)) tell(std::string(name) + rewritten_for_holder);  // 3
    if (kept_open && result == save_result::unchanged)
      *err = kept_open_by_another + std::string(note_separator) + *err;
  }
  if (changed_stage(result)) store_name(stage, &result, err);  // 4
  return result;
}

// A name this program gave in the stage's directory whose flush failed (a
// replace's, earlier in this run) may still be lost in a power cut, and
// what a save wrote into the file it names with it: the directory is
// flushed again before such a save is told done.
void stage_file::store_name(const held_stage& stage, save_result* result, std::string* err) {
  const std::string dir = directory_of(stage.path);
  if (!names_unstored(host_, dir)) return;
  std::string why;
  if (store_names(disk_, host_, dir, stage.file, &why)) return;
  *err = *result == save_result::saved_leaving_temporary ? why + note_separator + *err : why;
  *result = save_result::not_durable;
}

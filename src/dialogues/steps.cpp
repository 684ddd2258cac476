/*
 * Carries out the parts the dialogues share: asking one question and adding its answer to the
 * stage, then saving and telling how that went. A dialogue opens its stage_file, calls run_step
 * for each question, and calls save_stage only if none returned false. Progress goes to standard
 * output, while refusals, notes and save failures go to standard error as whole lines.
 */
#include "dialogues/steps.h"

#include <optional>
#include <string>

#include "io/prompts.h"

namespace {

// Each follows the stage file's name on standard error.
constexpr std::string_view cannot_open = ": cannot open: ";
constexpr std::string_view unchanged = " was not saved and is unchanged: ";
constexpr std::string_view not_durable = " was saved, but may not survive a power cut: ";
constexpr std::string_view damaged = " was not saved, and may hold part of it: ";
constexpr std::string_view saved_but = " was saved; ";

// Each line on standard error ends with it.
constexpr char line_end = '\n';

// The line "stage_1_1<what><reason>", written whole.
void tell_about_stage(console& io, std::string_view what, const std::string& reason) {
  std::string line(stage_file::name);
  line.append(what).append(reason).push_back(line_end);
  write_whole(io.err, line);
}

}  // namespace

bool run_step(console& io, stage_file& file, const number_value_step& step) {
  std::optional<int> answer = ask_number(io, step.prompt, step.low, step.high);
  if (!answer) return false;
  io.out << step.message;
  file.write_fragment(step.fragment, *answer);
  return true;
}

// The letter's position in step.letters is the index of its text: with "iofr", 'f' gives 2 and so
// the third text. The lookup relies on ask_char returning one of those letters.
bool run_step(console& io, stage_file& file, const letter_choice_step& step) {
  std::optional<char> answer = ask_char(io, step.prompt, step.letters);
  if (!answer) return false;
  file.write_fragment(step.texts.texts[step.letters.find(*answer)]);
  io.out << step.message;
  return true;
}

// Answers count from 1 and texts from 0, so the answer 1 takes texts[0]; the upper bound is the
// number of texts.
bool run_step(console& io, stage_file& file, const number_choice_step& step) {
  std::optional<int> answer = ask_number(io, step.prompt, 1, static_cast<int>(step.texts.size));
  if (!answer) return false;
  file.write_fragment(step.texts.texts[*answer - 1]);
  io.out << step.message;
  return true;
}

// The callback holds a reference to io, so the console must outlive the stage_file that is given
// it.
stage_file::note_call notes_to(console& io) {
  return [&io](const std::string& note) { write_whole(io.err, note + line_end); };
}

void finish_cut_short_saves(console& io, disk& on, host& system) {
  stage_file file(on, system, notes_to(io));
  for (const std::string& note : file.finish_cut_short_saves())
    write_whole(io.err, note + line_end);
}

void report_refusal(console& io, const std::string& reason) {
  tell_about_stage(io, cannot_open, reason);
}

// Turns the result of closing the file into the dialogue's outcome. A leftover temporary file is
// told but still counts as done, while a stage that was saved but may not be durable counts as
// not_saved.
outcome save_stage(console& io, stage_file& file) {
  std::string reason;
  switch (file.close(&reason)) {
    case save_result::saved: return outcome::done;
    case save_result::saved_leaving_temporary:
      tell_about_stage(io, saved_but, reason);
      return outcome::done;
    case save_result::unchanged: tell_about_stage(io, unchanged, reason); break;
    case save_result::not_durable: tell_about_stage(io, not_durable, reason); break;
    case save_result::damaged: tell_about_stage(io, damaged, reason); break;
  }
  return outcome::not_saved;
}

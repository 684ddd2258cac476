#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dialogues/outcome.h"
#include "io/console.h"
#include "stage/stage_file.h"

// The building blocks of the dialogues: one question, its answer written
// into the stage file as one fragment, and a progress message. Each kind of
// question has its step; run_step() asks it and returns false when input
// ended before the question was answered.

// The texts of a fragment that has several; the compiler counts them.
struct text_list {
  template <std::size_t count>
  constexpr text_list(const std::string_view (&list)[count]) : texts(list), size(count) {}

  const std::string_view* texts;
  std::size_t size;
};

// A question answered with a whole number from low to high: the number is
// the value, written into the fragment in place of its "%d".
struct number_value_step {
  std::string_view prompt;    // the question, exactly as printed
  int low;                    // smallest answer accepted
  int high;                   // largest answer accepted
  std::string_view message;   // printed once the answer is accepted
  std::string_view fragment;  // written with the answer in place of "%d"
};

// A question answered with one letter that picks a fragment's text (the
// letter itself is not written): the first letter the first text, and so
// on. There must be as many letters as texts, or the step does not compile.
struct letter_choice_step {
  template <std::size_t count>
  constexpr letter_choice_step(std::string_view prompt, const char (&letters)[count + 1],
                               const std::string_view (&texts)[count], std::string_view message)
      : prompt(prompt), letters(letters, count), texts(texts), message(message) {}

  std::string_view prompt;   // the question, exactly as printed
  std::string_view letters;  // the answers accepted
  text_list texts;           // the texts they pick
  std::string_view message;  // printed once the answer is accepted
};

// A question answered with a number from 1 to the number of texts, which
// picks that text; unlike a number_value_step's, the number is not written.
struct number_choice_step {
  std::string_view prompt;   // the question, exactly as printed
  text_list texts;           // the texts the numbers pick
  std::string_view message;  // printed once the answer is accepted
};

bool run_step(console& io, stage_file& file, const number_value_step& step);
bool run_step(console& io, stage_file& file, const letter_choice_step& step);
bool run_step(console& io, stage_file& file, const number_choice_step& step);

// The speed question, asked by the required values and the speed edit.
inline constexpr std::string_view speed_prompt =
    "What would you like the track speed to be? (60-130): ";
inline constexpr int lowest_speed = 60;
inline constexpr int highest_speed = 130;

// What the stage file tells on the way (a wait, a save without a lock) goes
// to standard error, one line each.
stage_file::note_call notes_to(console& io);

// Before the first question: finishes what a save cut short left beside the
// stage, and tells on standard error what it did.
void finish_cut_short_saves(console& io, disk& on, host& system);

// Tells on standard error why the stage file cannot be opened; the dialogue
// prints its own message on the console.
void report_refusal(console& io, const std::string& reason);

// Saves what the dialogue wrote and tells on standard error when that
// failed: done when the new stage is safely in place, not_saved otherwise.
outcome save_stage(console& io, stage_file& file);

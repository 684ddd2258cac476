#pragma once

#include <cstddef>
#include <string_view>

#include "console/console.h"
#include "stage/fragments.h"
#include "stage/stage_file.h"

// The building blocks of the dialogues: one question, its answer written
// into the stage file as one fragment, and a progress message. Each returns
// false when input ended before the question was answered.

// A question answered with a whole number from low to high.
struct number_step {
  std::string_view prompt;    // the question, exactly as printed
  int low;                    // smallest answer accepted
  int high;                   // largest answer accepted
  std::string_view message;   // printed once the answer is accepted
  std::string_view fragment;  // written with the answer in place of "%d"
};

// A question answered with one character that picks a fragment's text.
inline constexpr std::size_t max_choices = 8;
struct choice_step {
  std::string_view prompt;   // the question, exactly as printed
  const choice* choices;     // the allowed answers and the texts they pick
  std::size_t count;         // how many choices there are, at most max_choices
  std::string_view message;  // printed once the answer is accepted
};

// The speed question, asked by the required values and the speed edit.
inline constexpr std::string_view speed_prompt =
    "What would you like the track speed to be? (60-130): ";
inline constexpr int lowest_speed = 60;
inline constexpr int highest_speed = 130;

bool ask_value(console& io, stage_file& file, const number_step& step);

bool ask_choice(console& io, stage_file& file, const choice_step& step);

/*
 * Puts one question to the console and, once answered, writes its fragment into the stage file;
 * where input ends first, the file gets nothing.
 */
#include "stage/steps.h"

#include <optional>

#include "console/prompts.h"

bool ask_value(console& io, stage_file& file, const number_step& step) {
  std::optional<int> answer = ask_number(io, step.prompt, step.low, step.high);
  if (!answer) return false;
  io.out << step.message;
  file.write_fragment(step.fragment, *answer);
  return true;
}

bool ask_choice(console& io, stage_file& file, const choice_step& step) {
  char allowed[max_choices];
  for (std::size_t i = 0; i < step.count; ++i) allowed[i] = step.choices[i].answer;
  std::optional<char> answer = ask_char(io, step.prompt, std::string_view(allowed, step.count));
  if (!answer) return false;
  // The loop runs on after a match, so two choices with the same answer would both be written.
  for (std::size_t i = 0; i < step.count; ++i)
    if (step.choices[i].answer == *answer) file.write_fragment(step.choices[i].text);
  io.out << step.message;
  return true;
}

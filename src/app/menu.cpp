#include "app/menu.h"

#include <string>
#include <string_view>

#include "app/banner.h"
#include "app/interruption.h"
#include "app/screens.h"
#include "dialogues/optional_values.h"
#include "dialogues/outcome.h"
#include "dialogues/required_values.h"
#include "dialogues/speed_edit.h"
#include "dialogues/steps.h"
#include "io/prompts.h"
#include "stage/stage_file.h"

namespace {

constexpr std::string_view menu_text =
    "Would you like to create a file or add optional values?\n"
    "('r' for required, 'o' for optional)\n\n"
    "Would you like to edit the file of an existing level? [EXPERIMENTAL]\n"
    "('e' to edit)\n\n"
    "View the changelog?\n"
    "('c' for changelog, SCROLL UP TO SEE)\n\n"
    " View the Announcements\n"
    "('a' for announcements, SCROLL UP TO SEE)\n\n"
    " Or exit?\n"
    "('x' to exit): ";

// Followed by the stage file's name and left_unchanged, or not_created.
constexpr std::string_view input_ended_note = "Input ended before the dialogue was finished; ";
constexpr char line_end = '\n';

outcome changelog_screen(console& io, disk&, host&) {
  show_changelog(io.out);
  return outcome::done;
}

outcome announcements_screen(console& io, disk&, host&) {
  show_announcements(io.out);
  return outcome::done;
}

// One choice of the menu. To add one: a row here, and its line in
// menu_text above. The letters the menu accepts are the rows' letters.
struct menu_row {
  outcome (*action)(console& io, disk& on, host& system);  // nullptr: leave the program
  char letter;
  bool dialogue;  // asks questions that lead to a save
};

constexpr menu_row menu_rows[] = {
    {write_required_values, 'r', true},  // a new stage from the required values
    {add_optional_values, 'o', true},    // bonuses or a zone at the end
    {edit_speed, 'e', true},             // a new header and speed at the end
    {changelog_screen, 'c', false},
    {announcements_screen, 'a', false},
    {nullptr, 'x', false},
};

std::string menu_letters() {
  std::string letters;
  for (const menu_row& row : menu_rows) letters += row.letter;
  return letters;
}

// The row the user chooses, asked until a row's letter comes; nullptr when
// the input ended first.
const menu_row* ask_choice(console& io, const std::string& letters) {
  for (;;) {
    std::optional<char> letter = ask_char(io, menu_text, letters);
    if (!letter) return nullptr;
    for (const menu_row& row : menu_rows)
      if (row.letter == *letter) return &row;
  }
}

// Ends the last prompt's line, so that whatever the terminal shows next
// starts on a line of its own.
void finish_output(console& io) {
  io.out << '\n';
  io.out.flush();
}

}  // namespace

int main_menu(console& io, disk& on, host& system) {
  const std::string letters = menu_letters();
  bool all_saved = true;
  finish_cut_short_saves(io, on, system);
  for (;;) {
    show_banner(io.out);
    const menu_row* row = ask_choice(io, letters);
    if (row == nullptr) {
      finish_output(io);
      break;
    }
    if (row->action == nullptr) break;
    set_dialogue_running(row->dialogue);
    outcome how = row->action(io, on, system);
    if (how == outcome::input_ended) {
      // Still in the dialogue: a signal taken while this is written says
      // the same of the stage.
      finish_output(io);
      std::string note(input_ended_note);
      note.append(stage_file::name).append(stage_file::exists(on) ? left_unchanged : not_created);
      note.push_back(line_end);
      write_whole(io.err, note);
      return 1;
    }
    set_dialogue_running(false);
    if (how == outcome::not_saved) all_saved = false;
  }
  return all_saved ? 0 : 1;
}

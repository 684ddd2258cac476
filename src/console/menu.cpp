/*
 * Runs the program as a loop: show the banner and menu, read one letter, hand it to the action it
 * names, and start again. How the action ended decides whether the loop goes on or the program
 * returns an exit status.
 */
#include "console/menu.h"

#include <string_view>

#include "console/banner.h"
#include "console/prompts.h"
#include "console/screens.h"
#include "stage/optional_values.h"
#include "stage/required_values.h"
#include "stage/speed_edit.h"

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
// Each letter but 'x' needs a case in run_action(); one without would be accepted and only bring
// the menu back.
constexpr std::string_view menu_choices = "roecax";

constexpr std::string_view input_ended_note =
    "Input ended before the dialogue was finished; stage_1_1 was left unchanged.\n";

outcome run_action(console& io, char choice) {
  switch (choice) {
    case 'r': return write_required_values(io);
    case 'o': return add_optional_values(io);
    case 'e': return edit_speed(io);
    case 'c': show_changelog(io.out); return outcome::done;
    case 'a': show_announcements(io.out); return outcome::done;
  }
  // Not reached by 'x', on which main_menu() returns first.
  return outcome::done;
}

// Ends the last prompt's line, so that whatever the terminal shows next
// starts on a line of its own.
void finish_output(console& io) {
  io.out << '\n';
  io.out.flush();
}

}  // namespace

int main_menu(console& io) {
  for (;;) {
    show_banner(io.out);
    std::optional<char> choice = ask_char(io, menu_text, menu_choices);
    if (!choice) {
      finish_output(io);
      return 0;
    }
    if (*choice == 'x') return 0;
    // An action that failed but ran to its end still leads back to the menu.
    if (run_action(io, *choice) == outcome::input_ended) {
      finish_output(io);
      io.err << input_ended_note;
      return 1;
    }
  }
}

#include "app/options.h"

#include <string>
#include <string_view>

#include "app/version.h"

namespace {

constexpr std::string_view program_name = "stage_creator";

constexpr std::string_view usage_text =
    "Usage: stage_creator [OPTION]\n"
    "Design a stage of the ORVANE track game. The program asks its questions one\n"
    "by one, typed at a terminal or piped in, and writes the answers to the stage\n"
    "file stage_1_1 in the current directory.\n"
    "\n"
    "  -h, --help     display this help and exit\n"
    "  -V, --version  output version and licence information and exit\n"
    "\n"
    "Without an option it shows a menu: r creates stage_1_1 anew from the required\n"
    "values, o adds bonuses or a zone to its end, e (experimental) adds a new speed,\n"
    "c and a show the changelog and the announcements, x leaves.\n"
    "\n"
    "Exit status:\n"
    "  0  every action of the session was saved: the user left with x, or the\n"
    "     input ended at the menu\n"
    "  1  the input ended in the middle of a dialogue, a save failed or was\n"
    "     refused, or standard output could not be written\n"
    "  2  wrong command-line use\n"
    "\n"
    "The manual page stage_creator(1) tells the questions, their answers and\n"
    "the stage file.\n";

enum class action { help, version };

struct long_option {
  std::string_view name;
  action act;
};
constexpr long_option long_options[] = {{"help", action::help}, {"version", action::version}};

// Writes the text of an option that ends the program, with status 0; the
// entry point tells, once, if standard output could not take it.
int print(std::ostream& out, std::string_view text) {
  out << text;
  return 0;
}

int perform(action act, std::ostream& out) {
  if (act == action::help) {
    return print(out, std::string(usage_text) + "\nReport problems to <" + bug_address + ">.\n");
  }
  return print(out, std::string(program_name) + " (ORVANE Stage Creator) " + program_version +
                        "\n" + licence_text);
}

int usage_error(std::ostream& err, const std::string& what) {
  err << program_name << ": " << what << "\nTry '" << program_name
      << " --help' for more information.\n";
  return 2;
}

// A long option by its name or, as getopt_long allows, by any unambiguous
// beginning of it.
const long_option* find_long_option(std::string_view name) {
  const long_option* found = nullptr;
  for (const long_option& option : long_options) {
    if (option.name == name) return &option;
    if (!name.empty() && option.name.substr(0, name.size()) == name) {
      if (found) return nullptr;
      found = &option;
    }
  }
  return found;
}

}  // namespace

// As GNU tools do: options are taken in order, wherever they stand, and the
// first one that ends the program (or is wrong) decides; operands are wrong
// only once every option has been read. After "--" all are operands.
std::optional<int> handle_options(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::optional<std::string_view> operand;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      if (!operand) operand = arg;
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      std::size_t equals = name.find('=');
      const long_option* option = find_long_option(name.substr(0, equals));
      if (!option) return usage_error(err, "unrecognized option '" + std::string(arg) + "'");
      if (equals != std::string_view::npos) {
        return usage_error(
            err, "option '--" + std::string(option->name) + "' doesn't allow an argument");
      }
      return perform(option->act, out);
    } else {
      // Short options may be grouped; the first one decides.
      char letter = arg[1];
      if (letter == 'h') return perform(action::help, out);
      if (letter == 'V') return perform(action::version, out);
      return usage_error(err, std::string("invalid option -- '") + letter + "'");
    }
  }
  if (operand) return usage_error(err, "extra operand '" + std::string(*operand) + "'");
  return std::nullopt;
}

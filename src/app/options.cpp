#include "app/options.h"

#include <string>
#include <string_view>

#include "app/version.h"
#include "io/console.h"
#include "stage/stage_file.h"

namespace {

constexpr std::string_view program_name = "stage_creator";

// Where the questions, their answers and the stage file are told: the
// manual page, or on Windows the texts the .zip holds beside the program.
#ifdef _WIN32
constexpr std::string_view documents =
    "README.txt, beside stage_creator.exe, tells how to use it, and stage-file.md\n"
    "describes the stage file line by line.\n";
#else
constexpr std::string_view documents =
    "The manual page stage_creator(1) tells the questions, their answers and\n"
    "the stage file.\n";
#endif

// The options, "-?" and "/?" among them where they are taken (see
// is_windows_help).
#ifdef _WIN32
constexpr std::string_view option_lines =
    "  -h, --help, -?, /?  display this help and exit\n"
    "  -V, --version       output version and licence information and exit\n";
#else
constexpr std::string_view option_lines =
    "  -h, --help     display this help and exit\n"
    "  -V, --version  output version and licence information and exit\n";
#endif

constexpr std::string_view exit_statuses =
    "Exit status:\n"
    "  0    every action of the session was saved: the user left with x, or the\n"
    "       input ended at the menu\n"
    "  1    the input ended in the middle of a dialogue, a save failed or was\n"
    "       refused, or standard output could not be written\n"
    "  2    wrong command-line use\n";

// How an interrupted program ends: on Windows with the status the system
// gives a program that Ctrl-C ends (see app/interruption.cpp), elsewhere by
// the signal itself, which the shell shows as 128 + its number.
#ifdef _WIN32
constexpr std::string_view interrupted_status =
    "  0xC000013A (STATUS_CONTROL_C_EXIT; -1073741510 in %ERRORLEVEL%)\n"
    "       interrupted by Ctrl-C or Ctrl-Break, or ended as the console closed\n"
    "       or the session ended\n";
#else
constexpr std::string_view interrupted_status =
    "  130  interrupted by Ctrl-C (SIGINT); another signal that ends the program\n"
    "       gives 128 + its number, such as 143 for SIGTERM and 129 for SIGHUP\n";
#endif

std::string usage() {
  const std::string program(program_name);
  const std::string stage = stage_file::name;
  return "Usage: " + program +
         " [OPTION]\n"
         "Design a stage of the ORVANE track game. The program asks its questions one\n"
         "by one, typed at a terminal or piped in, and writes the answers to the stage\n"
         "file " +
         stage +
         " in the current directory.\n"
         "\n" +
         std::string(option_lines) +
         "\n"
         "Without an option it shows a menu: r creates " +
         stage +
         " anew from the required\n"
         "values, o adds bonuses or a zone to its end, e (experimental) adds a new speed,\n"
         "c and a show the changelog and the announcements, x leaves.\n"
         "\n" +
         std::string(exit_statuses) + std::string(interrupted_status) + "\n" +
         std::string(documents);
}

// The licence is named, with where to read it whole; LICENSE holds its text.
constexpr std::string_view licence =
    "License MIT: <https://spdx.org/licenses/MIT.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

std::string version() {
  return std::string(program_name) + " (ORVANE Stage Creator) " + program_version + "\n" +
         copyright_line + "\n" + std::string(licence);
}

enum class action { help, version };

// Each option by its letter and by its long name.
struct option {
  char letter;
  std::string_view name;
  action act;
};
constexpr option options[] = {{'h', "help", action::help}, {'V', "version", action::version}};

// How Windows users ask a console program for its help; elsewhere "/?" is
// an operand, as any word is, and "-?" an invalid option.
#ifdef _WIN32
constexpr std::string_view windows_help[] = {"/?", "-?"};
#endif

bool is_windows_help(std::string_view arg) {
#ifdef _WIN32
  return arg == windows_help[0] || arg == windows_help[1];
#else
  static_cast<void>(arg);
  return false;
#endif
}

// Writes the text of an option that ends the program, with status 0; the
// entry point tells, once, if standard output could not take it.
int perform(action act, std::ostream& out) {
  if (act == action::version) {
    out << version();
    return 0;
  }
  out << usage();
  if (*bug_address != '\0') out << "\nReport problems to <" << bug_address << ">.\n";
  return 0;
}

// Both lines in one write, as every message on standard error.
int usage_error(std::ostream& err, const std::string& what) {
  const std::string program(program_name);
  write_whole(err,
              program + ": " + what + "\nTry '" + program + " --help' for more information.\n");
  return 2;
}

// A long option by its name or, as getopt_long allows, by any unambiguous
// beginning of it.
const option* find_long_option(std::string_view name) {
  const option* found = nullptr;
  for (const option& o : options) {
    if (o.name == name) return &o;
    if (!name.empty() && o.name.substr(0, name.size()) == name) {
      if (found) return nullptr;
      found = &o;
    }
  }
  return found;
}

const option* find_short_option(char letter) {
  for (const option& o : options) {
    if (o.letter == letter) return &o;
  }
  return nullptr;
}

}  // namespace

// As GNU tools do: options are taken in order, wherever they stand, and the
// first wrong one is told; operands are wrong once every option has been
// read. After "--" all are operands. On Windows "/?" and "-?" are --help.
// Only a line with nothing wrong on it runs its first option.
std::optional<int> handle_options(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::optional<std::string_view> operand;
  std::optional<action> first;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_ended && is_windows_help(arg)) {
      if (!first) first = action::help;
    } else if (options_ended || arg.size() < 2 || arg[0] != '-') {
      if (!operand) operand = arg;
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      std::size_t equals = name.find('=');
      const option* found = find_long_option(name.substr(0, equals));
      if (!found) return usage_error(err, "unrecognized option '" + std::string(arg) + "'");
      if (equals != std::string_view::npos) {
        return usage_error(err,
                           "option '--" + std::string(found->name) + "' doesn't allow an argument");
      }
      if (!first) first = found->act;
    } else {
      // Short options may be grouped.
      for (char letter : arg.substr(1)) {
        const option* found = find_short_option(letter);
        if (!found) return usage_error(err, std::string("invalid option -- '") + letter + "'");
        if (!first) first = found->act;
      }
    }
  }
  if (operand) return usage_error(err, "extra operand '" + std::string(*operand) + "'");
  if (first) return perform(*first, out);
  return std::nullopt;
}

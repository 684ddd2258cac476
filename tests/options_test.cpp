// The command-line options, run as a whole program: what each prints on which
// stream, its exit status, and that none of them runs the menu or writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

// The help as a terminal shows it, where the program's documents are, and
// the address it names when the build sets one.
std::string help() {
  std::string text =
      "Usage: stage_creator [OPTION]\n"
      "Design a stage of the ORVANE track game. The program asks its questions one\n"
      "by one, typed at a terminal or piped in, and writes the answers to the stage\n"
      "file stage_1_1 in the current directory.\n"
      "\n";
#ifdef _WIN32
  text +=
      "  -h, --help, -?, /?  display this help and exit\n"
      "  -V, --version       output version and licence information and exit\n";
#else
  text +=
      "  -h, --help     display this help and exit\n"
      "  -V, --version  output version and licence information and exit\n";
#endif
  text +=
      "\n"
      "Without an option it shows a menu: r creates stage_1_1 anew from the required\n"
      "values, o adds bonuses or a zone to its end, e (experimental) adds a new speed,\n"
      "c and a show the changelog and the announcements, x leaves.\n"
      "\n"
      "Exit status:\n"
      "  0    every action of the session was saved: the user left with x, or the\n"
      "       input ended at the menu\n"
      "  1    the input ended in the middle of a dialogue, a save failed or was\n"
      "       refused, or standard output could not be written\n"
      "  2    wrong command-line use\n";
  // How Ctrl-C ends the program: Windows gives it STATUS_CONTROL_C_EXIT;
  // elsewhere SIGINT ends it, which the shell shows as 130.
#ifdef _WIN32
  text +=
      "  0xC000013A (STATUS_CONTROL_C_EXIT; -1073741510 in %ERRORLEVEL%)\n"
      "       interrupted by Ctrl-C or Ctrl-Break, or ended as the console closed\n"
      "       or the session ended\n"
      "\n"
      "README.txt, beside stage_creator.exe, tells how to use it, and stage-file.md\n"
      "describes the stage file line by line.\n";
#else
  text +=
      "  130  interrupted by Ctrl-C (SIGINT); another signal that ends the program\n"
      "       gives 128 + its number, such as 143 for SIGTERM and 129 for SIGHUP\n"
      "\n"
      "The manual page stage_creator(1) tells the questions, their answers and\n"
      "the stage file.\n";
#endif
  const char* address = STAGE_CREATOR_BUG_ADDRESS;
  if (*address != '\0') text += "\nReport problems to <" + std::string(address) + ">.\n";
  return text;
}

// The licence as the sources hold it, whose copyright line --version prints.
std::string licence() {
  std::string text = read_file(STAGE_CREATOR_LICENSE_PATH);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Name and version, one copyright line, the licence's name and where to read
// it, the freedom it gives and no warranty: nothing more.
std::string version() {
  std::string text = licence();
  return std::string("stage_creator (ORVANE Stage Creator) ") + STAGE_CREATOR_VERSION + "\n" +
         text.substr(0, text.find('\n') + 1) +
         "License MIT: <https://spdx.org/licenses/MIT.html>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

std::string usage_error(const std::string& what) {
  return "stage_creator: " + what + "\nTry 'stage_creator --help' for more information.\n";
}

// A whole session that would write a stage, were the menu to run.
const std::string session = "r\n100\ni\n1500\n1\n20\n30\n4\nx\n";

TEST(Options, LicenceIsMitWithTheTeamsCopyright) {
  std::string text = licence();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Copyright (c) 2026 the ORVANE Stage Creator team");
  EXPECT_NE(text.find("Permission is hereby granted, free of charge, to any person obtaining a "
                      "copy\nof this software"),
            std::string::npos);
  EXPECT_NE(text.find("THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND"),
            std::string::npos);
}

TEST(Options, EachPrintsItsTextOrRefusesAndNeverRunsTheMenu) {
  struct option_case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  const option_case cases[] = {
      {{"--help"}, help(), "", 0},
      {{"-h"}, help(), "", 0},
      {{"--he"}, help(), "", 0},                 // any unambiguous beginning of a long option
      {{"--help", "--version"}, help(), "", 0},  // the first option decides
      {{"-hV"}, help(), "", 0},
      {{"--help", "--"}, help(), "", 0},
      {{"--version"}, version(), "", 0},
      {{"-V"}, version(), "", 0},
      {{"--v"}, version(), "", 0},
      {{"-Vh"}, version(), "", 0},
      {{"--version", "-h"}, version(), "", 0},
      {{"--bogus"}, "", usage_error("unrecognized option '--bogus'"), 2},
      {{"--bogus", "--help"}, "", usage_error("unrecognized option '--bogus'"), 2},
      // Anything wrong on the line is refused, wherever it stands.
      {{"--help", "--bogus"}, "", usage_error("unrecognized option '--bogus'"), 2},
      {{"--version", "-x"}, "", usage_error("invalid option -- 'x'"), 2},
      {{"-hx"}, "", usage_error("invalid option -- 'x'"), 2},
      {{"--help", "foo"}, "", usage_error("extra operand 'foo'"), 2},
      {{"foo", "--help"}, "", usage_error("extra operand 'foo'"), 2},
      {{"-V", "--", "foo"}, "", usage_error("extra operand 'foo'"), 2},
      {{"foo", "--bogus"}, "", usage_error("unrecognized option '--bogus'"), 2},
      {{"--HELP"}, "", usage_error("unrecognized option '--HELP'"), 2},
      {{"--helps"}, "", usage_error("unrecognized option '--helps'"), 2},
      {{"---"}, "", usage_error("unrecognized option '---'"), 2},
      {{"--help=yes"}, "", usage_error("option '--help' doesn't allow an argument"), 2},
      {{"--ver=1"}, "", usage_error("option '--version' doesn't allow an argument"), 2},
      {{"-x"}, "", usage_error("invalid option -- 'x'"), 2},
      {{"-H"}, "", usage_error("invalid option -- 'H'"), 2},
      {{"-xh"}, "", usage_error("invalid option -- 'x'"), 2},
      {{"foo"}, "", usage_error("extra operand 'foo'"), 2},
      {{"foo", "bar"}, "", usage_error("extra operand 'foo'"), 2},
      {{"x"}, "", usage_error("extra operand 'x'"), 2},
      {{"-"}, "", usage_error("extra operand '-'"), 2},
      {{""}, "", usage_error("extra operand ''"), 2},
      {{"--", "--help"}, "", usage_error("extra operand '--help'"), 2},
      {{"--", "-h", "--"}, "", usage_error("extra operand '-h'"), 2},
#ifdef _WIN32
      // How Windows users ask for help, taken in order as --help is.
      {{"/?"}, help(), "", 0},
      {{"/?", "--version"}, help(), "", 0},
      {{"-V", "/?"}, version(), "", 0},
      {{"/?", "--bogus"}, "", usage_error("unrecognized option '--bogus'"), 2},
      {{"--", "/?"}, "", usage_error("extra operand '/?'"), 2},
      {{"/h"}, "", usage_error("extra operand '/h'"), 2},
      {{"-?"}, help(), "", 0},
      {{"-V", "-?"}, version(), "", 0},
      {{"--", "-?"}, "", usage_error("extra operand '-?'"), 2},
#else
      {{"/?"}, "", usage_error("extra operand '/?'"), 2},
      {{"-?"}, "", usage_error("invalid option -- '?'"), 2},
#endif
  };
  for (const option_case& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments) line += " [" + argument + "]";
    SCOPED_TRACE(line);
    program_run program;
    program.launch.arguments = c.arguments;
    program.run(session);
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.status, c.status);
    EXPECT_EQ(program.files(), "") << "no stage file, and no other file";
  }
}

TEST(Options, LeaveAnExistingStageAlone) {
  for (const char* argument : {"--help", "--version", "--bogus", "foo"}) {
    SCOPED_TRACE(argument);
    program_run program;
    program.write_stage(six_lines);
    program.launch.arguments = {argument};
    program.run(session);
    EXPECT_EQ(program.stage(), six_lines);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// "--" alone ends the options and leaves no operand: the program runs as it
// does with no arguments.
TEST(Options, DoubleDashAloneRunsTheMenu) {
  program_run program;
  program.launch.arguments = {"--"};
  program.run("q\nx\n");
  EXPECT_EQ(program.out, start + menu);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 0);
}

TEST(Options, OutputThatCannotBeWrittenEndsWithStatusOne) {
  SKIP_UNLESS_POSIX();
  for (const char* argument : {"--help", "--version"}) {
    for (const lost_output& lost : lost_outputs) {
      SCOPED_TRACE(std::string(argument) + ", output " + lost.name);
      program_run program;
      program.launch.arguments = {argument};
      program.launch.output = lost.output;
      program.run(session, 5);
      EXPECT_EQ(program.err,
                std::string("stage_creator: cannot write standard output: ") + lost.reason + "\n");
      EXPECT_EQ(program.status, 1);
      EXPECT_EQ(program.files(), "");
    }
  }
}

}  // namespace

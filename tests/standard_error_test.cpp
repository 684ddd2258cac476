// Standard error as the system is given it: each line the program prints
// there leaves whole in one write(2), so that nothing else written to the
// same terminal meanwhile (the echo of keys typed ahead, another program's
// output) can land inside it. The program runs under strace, which shows
// every write with its bytes.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;

// The bytes of a string that strace -xx wrote as "\x41\x42...".
std::string bytes_of(const std::string& shown) {
  std::string bytes;
  if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') {
    ADD_FAILURE() << "not a whole string: " << shown;
    return bytes;
  }
  for (std::size_t at = 1; at + 1 < shown.size(); at += 4) {
    if (shown.compare(at, 2, "\\x") != 0) {
      ADD_FAILURE() << "not a byte at " << at << ": " << shown;
      return bytes;
    }
    bytes += static_cast<char>(std::stoi(shown.substr(at + 2, 2), nullptr, 16));
  }
  return bytes;
}

// The texts of the program's writes to standard error, one per call; a
// write that did not take its whole text fails the test.
std::vector<std::string> error_writes(const std::filesystem::path& trace) {
  std::vector<std::string> writes;
  for (const trace_line& call : read_calls(trace)) {
    if (call.descriptor() != 2) continue;
    EXPECT_EQ(call.name, "write") << "standard error is written only with write(2): " << call.line;
    if (call.name != "write" || call.arguments.size() != 3) continue;
    std::string text = bytes_of(call.arguments[1]);
    EXPECT_EQ(call.result, std::to_string(text.size())) << call.line;
    writes.push_back(text);
  }
  return writes;
}

// The record an addition sets on the stage while it runs, as a save killed
// half-way through its write leaves it: the old length, and the addition.
const std::string bonuses_line = "\nbonuses: shields, 20-30, 1-1\n";
std::string addition_record() {
  return "1 a 1000 1798372800 " + std::to_string(six_lines.size()) + "\n" + bonuses_line;
}

TEST(StandardError, EachLineLeavesWholeInOneWrite) {
  SKIP_UNLESS_STRACE();
  struct error_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string answers;
    std::function<void(program_run&)> before;  // what is in the directory
    std::vector<std::string> fault;            // what strace does to the program besides
    std::optional<redirection> output;
    std::string err_begins;  // standard error, or how it begins where its reason varies
  };
  const auto no_stage = [](program_run&) {};
  const auto a_stage = [](program_run& run) { run.write_stage(six_lines); };
  const error_case cases[] = {
      {"a wrong option, two lines",
       {"--bogus"},
       "",
       no_stage,
       {},
       std::nullopt,
       "stage_creator: unrecognized option '--bogus'\n"
       "Try 'stage_creator --help' for more information.\n"},
      {"input ends in a dialogue", {}, "r\n100\n", a_stage, {}, std::nullopt, input_ended},
      {"a stage that cannot be opened",
       {},
       "r\nx\n",
       [](program_run& run) { std::filesystem::create_directory(run.work() / "stage_1_1"); },
       {},
       std::nullopt,
       refused_directory},
      {"a save that fails",
       {},
       six_line_answers + "x\n",
       a_stage,
       {"-e", "trace=write,writev,fsync", "-e", "inject=fsync:error=EIO:when=1"},
       std::nullopt,
       not_saved},
      {"standard output that cannot be written",
       {},
       "x\n",
       no_stage,
       {},
       redirection::file("/dev/full"),
       "stage_creator: cannot write standard output: No space left on device\n"},
      {"a save cut short, finished by this run",
       {},
       "x\n",
       [](program_run& run) {
         run.write_stage(six_lines + bonuses_line.substr(0, 9));
         const std::string record = addition_record();
         ASSERT_EQ(::setxattr((run.work() / "stage_1_1").c_str(), "user.stage_creator",
                              record.data(), record.size(), 0),
                   0)
             << "this file system keeps no user attributes";
       },
       {},
       std::nullopt,
       "stage_1_1: a save by "},
      {"several lines in one run",
       {},
       "r\no\ne\n1\nx\n",
       [](program_run& run) { std::filesystem::create_directory(run.work() / "stage_1_1"); },
       {},
       std::nullopt,
       refused_directory + refused_directory + refused_directory},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    c.before(program);
    std::vector<std::string> options = {"-qq", "-xx", "-s", "65536"};
    if (c.fault.empty()) {
      options.insert(options.end(), {"-e", "trace=write,writev"});
    } else {
      options.insert(options.end(), c.fault.begin(), c.fault.end());
    }
    program.launch.wrapper = under_strace(program.scratch("trace"), options);
    program.launch.arguments = c.arguments;
    program.launch.output = c.output;
    program.run(c.answers);
    ASSERT_EQ(program.err.compare(0, c.err_begins.size(), c.err_begins), 0) << program.err;
    std::vector<std::string> writes = error_writes(program.scratch("trace"));
    std::string written;
    for (const std::string& text : writes) {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n') << "a write that does not end a line: " << text;
      written += text;
    }
    EXPECT_EQ(written, program.err) << "standard error, write by write";
    // One write per line, but the two lines of a refused option.
    std::size_t lines = 0;
    for (char byte : program.err) lines += byte == '\n' ? 1 : 0;
    EXPECT_EQ(writes.size(), c.arguments.empty() ? lines : 1u) << program.err;
  }
}

}  // namespace

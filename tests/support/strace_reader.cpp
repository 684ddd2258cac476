/*
 * Turns strace's text output into trace_line records, builds the command prefix that produces such
 * output, and watches a traced process through /proc. read_trace takes each line by its first
 * characters as an end, a signal or a call, and uses split_arguments for the bracketed lists;
 * read_calls keeps just the calls. The functions on live processes are polls: traced_child finds
 * the process to watch, and held_inside looks at it repeatedly through inside_call.
 */
#include "tests/support/strace_reader.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

namespace {

// Text strace wrote as a list, split at the commas that are outside
// strings, structures and arrays, up to the list's closing bracket, whose
// place `end` is given when there is one.
std::vector<std::string> split_arguments(const std::string& text, std::size_t* end = nullptr) {
  // Starts with one empty argument, so an empty list gives one empty string, not an empty vector.
  std::vector<std::string> arguments(1);
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      arguments.back() += c;
      // Takes the character after a backslash along with it, so that an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) arguments.back() += text[++i];
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    if (depth < 0) {  // the list's own closing bracket
      if (end) *end = i;
      break;
    }
    if (c == ',' && depth == 0) {
      arguments.emplace_back();
      continue;
    }
    // Drops the blank strace puts after a comma; blanks further inside an argument stay.
    if (c == ' ' && arguments.back().empty()) continue;
    arguments.back() += c;
  }
  return arguments;
}

bool starts_with(const std::string& text, std::size_t at, const std::string& part) {
  return text.compare(at, part.size(), part) == 0;
}

// Which argument of the call `name` is a buffer the call fills; past the
// last of any call when it fills none.
std::size_t filled_argument(const std::string& name) {
  if (name == "getcwd") return 0;
  for (const char* call : {"readlink", "read", "pread64", "listxattr", "flistxattr"})
    if (name == call) return 1;
  for (const char* call : {"readlinkat", "getxattr", "fgetxattr"})
    if (name == call) return 2;
  // The largest size_t, which known_arguments cuts down to the number of arguments, so that all of
  // them are kept.
  return static_cast<std::size_t>(-1);
}

}  // namespace

std::vector<std::string> trace_line::known_arguments() const {
  std::size_t filled = std::min(filled_argument(name), arguments.size());
  return {arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(filled)};
}

int trace_line::descriptor() const {
  if (what != kind::call || arguments.empty()) return -1;
  const std::string& first = arguments.front();
  std::size_t digits = first.find_first_not_of("0123456789");
  // A number must be the whole argument or be followed by '<', as when strace adds the path: "3"
  // and "3</tmp/a>" both give 3. "AT_FDCWD" has no leading digit, and "0x7f" stops at 'x', so both
  // give -1.
  if (digits == 0 || (digits != std::string::npos && first[digits] != '<')) return -1;
  return std::stoi(first.substr(0, digits));
}

std::vector<trace_line> read_trace(const std::filesystem::path& path) {
  std::vector<trace_line> lines;
  std::map<std::string, int> calls_so_far;  // by name
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Each line starts with the process's number, as strace -f writes it.
    std::size_t at = line.find_first_not_of("0123456789 ");
    // The "<... resumed" half of an interrupted call is skipped; its first half has already been
    // recorded and counted.
    if (at == std::string::npos || starts_with(line, at, "<...")) continue;
    trace_line entry;
    entry.line = line;
    if (starts_with(line, at, "+++ ")) {
      std::size_t close = line.find(" +++", at + 4);
      entry.what = trace_line::kind::end;
      // From "+++ exited with 0 +++" this keeps "exited with 0"; without the closing marks it
      // keeps the rest of the line.
      entry.name = line.substr(at + 4, close == std::string::npos ? close : close - at - 4);
    } else if (starts_with(line, at, "--- ")) {
      std::size_t blank = line.find(' ', at + 4), open = line.find('{', at);
      if (blank == std::string::npos) continue;
      entry.what = trace_line::kind::signal;
      entry.name = line.substr(at + 4, blank - at - 4);
      if (open != std::string::npos) entry.arguments = split_arguments(line.substr(open + 1));
    } else {
      std::size_t open = line.find('(', at);
      if (open == std::string::npos) continue;
      entry.name = line.substr(at, open - at);
      std::string rest = line.substr(open + 1);
      std::size_t unfinished = rest.find(" <unfinished ...>");
      // Cut before splitting, or the marker would become part of the last argument.
      if (unfinished != std::string::npos) rest.erase(unfinished);
      std::size_t close = std::string::npos;
      // For `write(3, "a,b", 3) = 3` the arguments are 3, "a,b" in its quotes, and 3, and `close`
      // is the place of the bracket after them. It stays npos when the list was cut short, and the
      // result then stays empty.
      entry.arguments = split_arguments(rest, &close);
      // strace pads the result to a column of its own: ")    = 0".
      std::size_t equals = close == std::string::npos ? close : rest.find('=', close);
      std::size_t value =
          equals == std::string::npos ? equals : rest.find_first_not_of(' ', equals + 1);
      if (unfinished == std::string::npos && value != std::string::npos)
        entry.result = rest.substr(value);
      // One count for each name over the whole file, whichever process made the call; unfinished
      // calls count too.
      entry.ordinal = ++calls_so_far[entry.name];
    }
    lines.push_back(entry);
  }
  return lines;
}

std::vector<trace_line> read_calls(const std::filesystem::path& path) {
  std::vector<trace_line> calls;
  // The loop keeps the returned vector alive until it ends, so its lines can be moved out rather
  // than copied.
  for (trace_line& line : read_trace(path))
    if (line.what == trace_line::kind::call) calls.push_back(std::move(line));
  return calls;
}

std::vector<std::string> under_strace(const std::filesystem::path& trace,
                                      const std::vector<std::string>& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // detect_leaks=0 goes after whatever the environment already sets, because the later of two
  // settings wins: "verbosity=1" becomes "verbosity=1:detect_leaks=0".
  std::vector<std::string> words = {"env",
                                    std::string("ASAN_OPTIONS=") +
                                        (asan && *asan ? std::string(asan) + ":" : "") +
                                        "detect_leaks=0",
                                    "strace",
                                    "-f",
                                    "-o",
                                    trace.string()};
  // The options come last, so the caller can append the program and its arguments directly.
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

bool strace_works() {
  // A static local, so the shell command runs on the first call and later calls reuse its answer.
  static const bool works = std::system("strace -o /dev/null true > /dev/null 2>&1") == 0;
  return works;
}

pid_t traced_child(pid_t strace_pid) {
  const std::string tracer = "/proc/" + std::to_string(strace_pid);
  // 500 looks with 10 ms between them, about five seconds in all.
  for (int tries = 0; tries < 500; ++tries) {
    // Before it starts the program, strace forks children of its own that
    // only try out what ptrace can do; on a busy machine one may still be
    // there. The program's child is the one that has left strace's own
    // executable for another.
    std::error_code error;
    // Read anew at each look, since the process may not yet have become strace when the first one
    // is made. If the link cannot be read, no child is accepted in that round.
    const std::filesystem::path tracer_exe = std::filesystem::read_symlink(tracer + "/exe", error);
    std::ifstream in(tracer + "/task/" + std::to_string(strace_pid) + "/children");
    pid_t child = -1;
    while (!error && in >> child) {
      std::error_code gone;
      const std::filesystem::path exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone);
      if (!gone && exe != tracer_exe) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool inside_call(pid_t pid, long number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long now = -1;
  // The file begins with the call's number, or with the word "running" when the process is not
  // blocked. A failed extraction of that word sets `now` to 0, which is itself a valid call
  // number, so the stream's state has to be tested as well.
  return (in >> now) && now == number;
}

bool held_inside(pid_t child, long number, std::string* seen) {
  const std::string where = "/proc/" + std::to_string(child) + "/syscall";
  const auto look = [&where] {
    std::ifstream in(where);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The whole line is kept, arguments and stack pointer included, so a later call of the same
  // number with other arguments counts as a different one.
  const std::string first = look();
  *seen = first;
  for (int looks = 0; looks < 8; ++looks) {
    // The number is checked first; when it no longer matches, *seen keeps the text of the look
    // before. Eight rounds of 20 ms make 160 ms.
    if (!inside_call(child, number) || (*seen = look()) != first) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

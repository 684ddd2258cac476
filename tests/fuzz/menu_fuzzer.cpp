// libFuzzer target: the whole menu loop, driven in memory by the input
// bytes, in a working directory of its own. For any input it checks that
// the loop returns, that output stays within a constant per byte of input
// (no prompt is printed again without reading), and that the stage file
// always has the stage format with every value in its range.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "console/menu.h"

namespace {

// The most any one byte of input can make the program print: a 'c' prints
// the changelog, the banner and the menu.
constexpr std::size_t output_per_byte = 1024;

void require(bool holds, const char* what, std::string_view detail = "") {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Reads the stage file's text from the front, one expected piece at a time.
struct cursor {
  std::string_view rest;

  bool take(std::string_view text) {
    if (rest.substr(0, text.size()) != text) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  template <std::size_t count>
  bool take_one_of(const char* const (&texts)[count]) {
    for (const char* text : texts)
      if (take(text)) return true;
    return false;
  }
  // A decimal number with no sign or leading zero, from low to high.
  bool take_number(int low, int high) {
    std::size_t digits = 0;
    long value = 0;
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9')
      value = value * 10 + (rest[digits++] - '0');
    if (digits == 0 || rest[0] == '0' || value < low || value > high) return false;
    rest.remove_prefix(digits);
    return true;
  }
};

const char* const tracks[] = {"in:", "out:", "flat:", "random:"};
const char* const obstacles[] = {"cubes, ",   "beams, ",    "spiikes, ",
                                 "rollers, ", "bouncers, ", "all, "};
const char* const bonuses[] = {"shields, ", "all, "};
const char* const zones[] = {"gravity@ ", "nebula@ ", "hueshift@ ", "plasma@ ", "blackout@ "};
constexpr std::string_view header = "# orvane\n# stage 1-1\n\n";

bool required_block(cursor& c) {
  return c.take(header) && c.take("speed: ") && c.take_number(60, 130) && c.take("\n") &&
         c.take("track: ") && c.take_one_of(tracks) && c.take_number(500, 2700) && c.take("\n") &&
         c.take("obstacles: ") && c.take_one_of(obstacles) && c.take_number(20, 80) &&
         c.take("-") && c.take_number(30, 90) && c.take(", ") && c.take_number(4, 15) &&
         c.take("\n");
}

// What 'o' and 'e' add at the end: a bonuses line, a zone entry, an edit block.
bool appended_piece(cursor& c) {
  cursor bonus = c, zone = c, edit = c;
  if (bonus.take("\nbonuses: ") && bonus.take_one_of(bonuses) && bonus.take_number(20, 80) &&
      bonus.take("-") && bonus.take_number(30, 90) && bonus.take(", 1-1\n")) {
    c = bonus;
    return true;
  }
  if (zone.take("zones: ") && zone.take_one_of(zones) && zone.take_number(500, 2000)) {
    c = zone;
    return true;
  }
  if (edit.take(header) && edit.take("speed: ") && edit.take_number(60, 130)) {
    c = edit;
    return true;
  }
  return false;
}

// A stage is an optional required block ('r' replaces the whole file) and
// then anything appended since.
bool is_stage(std::string_view text, bool must_start_with_required_values) {
  cursor c{text};
  cursor after_required = c;
  if (required_block(after_required))
    c = after_required;
  else if (must_start_with_required_values)
    return false;
  while (!c.rest.empty())
    if (!appended_piece(c)) return false;
  return true;
}

}  // namespace

// The fuzzer's own directory, and the one the stage file is written in. The
// program runs in the second only while it runs one input, so that the
// fuzzer's relative corpus paths keep working.
std::string fuzzer_dir;
std::string stage_dir;

void run_and_check(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/stage_creator_fuzz_XXXXXX";
  char here[4096];
  if (mkdtemp(dir.data()) == nullptr || getcwd(here, sizeof here) == nullptr) std::abort();
  stage_dir = dir;
  fuzzer_dir = here;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (chdir(stage_dir.c_str()) != 0) std::abort();
  run_and_check(data, size);
  if (chdir(fuzzer_dir.c_str()) != 0) std::abort();
  return 0;
}

void run_and_check(const std::uint8_t* data, std::size_t size) {
  std::remove("stage_1_1");
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, err;
  console io{in, out, err};
  int status = main_menu(io);

  const std::string printed = out.str();
  require(status == 0 || status == 1, "exit status is 0 or 1");
  require(printed.size() <= output_per_byte * (size + 1), "output bounded by the input");
  require(err.str().empty() == (status == 0), "standard error is used only when input ends");

  std::ifstream file("stage_1_1", std::ios::binary);
  if (file) {
    std::string stage(std::istreambuf_iterator<char>(file), {});
    bool completed_required = printed.find("Level complete!\n\n") != std::string::npos;
    require(is_stage(stage, completed_required), "the stage file has the stage format", stage);
  } else {
    require(printed.find("Level complete!") == std::string::npos, "a completed 'r' leaves a file");
  }
}

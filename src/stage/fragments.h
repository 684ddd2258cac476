#pragma once

#include <string_view>

// The stage file is the concatenation of these fragments, in the order the
// dialogues write them. "%d" stands for the answer that goes in its place;
// where a fragment has several texts, the dialogue's answer picks one.
//
// Put together they give the lines:
//   # orvane / # stage 1-1 / (empty)        header_block
//   speed: 100                              speed_line
//   track: in:1500                          track_type, track_length
//   obstacles: cubes, 20-30, 4              obstacle_kind, trail_start, pass_score, generator_level
//   (empty) / bonuses: shields, 20-30, 1-1  bonus_kind, bonus_start, bonus_appear
//   zones: nebula@ 700                      zone_kind, zone_start (no line end)
//   header and "speed: 95", no line end     edit_block
//
// A new field touches, in this order:
//   1. its text here;
//   2. its step in the dialogue that asks for it (src/dialogues/), whose
//      letters or range pick the text or the value;
//   3. the format document, docs/stage-file.md;
//   4. the tests' expected texts, tests/support/expected.h, and the stages
//      the dialogue's tests expect;
//   5. the fuzzer's grammar of a stage, tests/fuzz/menu_fuzzer.cpp.

inline constexpr std::string_view header_block = "# orvane\n# stage 1-1\n\n";
inline constexpr std::string_view speed_line = "speed: %d\n";
// Inside, outside, flat, random.
inline constexpr std::string_view track_type[] = {
    "track: in:",
    "track: out:",
    "track: flat:",
    "track: random:",
};
inline constexpr std::string_view track_length = "%d\n";
// Cubes, beams, spikes, rollers, bouncers, all. "spiikes" is what the game reads.
inline constexpr std::string_view obstacle_kind[] = {
    "obstacles: cubes, ",   "obstacles: beams, ",    "obstacles: spiikes, ",
    "obstacles: rollers, ", "obstacles: bouncers, ", "obstacles: all, ",
};
inline constexpr std::string_view trail_start = "%d-";
inline constexpr std::string_view pass_score = "%d, ";
inline constexpr std::string_view generator_level = "%d\n";
// Shields only, all bonuses.
inline constexpr std::string_view bonus_kind[] = {
    "\nbonuses: shields, ",
    "\nbonuses: all, ",
};
inline constexpr std::string_view bonus_start = "%d-";
inline constexpr std::string_view bonus_appear = "%d, 1-1\n";
// Gravity field, nebula, hue shift, plasma, blackout.
inline constexpr std::string_view zone_kind[] = {
    "zones: gravity@", "zones: nebula@", "zones: hueshift@", "zones: plasma@", "zones: blackout@",
};
inline constexpr std::string_view zone_start = " %d";
inline constexpr std::string_view edit_block = "# orvane\n# stage 1-1\n\nspeed: %d";

#pragma once

#include <string_view>

// The stage file is the concatenation of these fragments, in the order the
// dialogues write them. "%d" stands for the answer that goes in its place.
//
// Put together they give the lines:
//   # orvane / # stage 1-1 / (empty)        header_block
//   speed: 100                              speed_line
//   track: in:1500                          track_type, track_length
//   obstacles: cubes, 20-30, 4              obstacle_kind, trail_start, pass_score, generator_level
//   (empty) / bonuses: shields, 20-30, 1-1  bonus_kind, bonus_start, bonus_appear
//   zones: nebula@ 700                      zone_kind, zone_start (no line end)
//   header and "speed: 95", no line end     edit_block

// One text of a fragment that has several, and the answer that picks it.
struct choice {
  char answer;            // the character typed at the prompt
  std::string_view text;  // what goes into the file
};

inline constexpr std::string_view header_block = "# orvane\n# stage 1-1\n\n";
inline constexpr std::string_view speed_line = "speed: %d\n";
inline constexpr choice track_type[] = {
    {'i', "track: in:"},
    {'o', "track: out:"},
    {'f', "track: flat:"},
    {'r', "track: random:"},
};
inline constexpr std::string_view track_length = "%d\n";
// Picked by the numbers 1 to 6, in this order. "spiikes" is what the game reads.
inline constexpr std::string_view obstacle_kind[] = {
    "obstacles: cubes, ",   "obstacles: beams, ",    "obstacles: spiikes, ",
    "obstacles: rollers, ", "obstacles: bouncers, ", "obstacles: all, ",
};
inline constexpr std::string_view trail_start = "%d-";
inline constexpr std::string_view pass_score = "%d, ";
inline constexpr std::string_view generator_level = "%d\n";
inline constexpr choice bonus_kind[] = {
    {'s', "\nbonuses: shields, "},
    {'b', "\nbonuses: all, "},
};
inline constexpr std::string_view bonus_start = "%d-";
inline constexpr std::string_view bonus_appear = "%d, 1-1\n";
inline constexpr choice zone_kind[] = {
    {'1', "zones: gravity@"}, {'2', "zones: nebula@"},   {'3', "zones: hueshift@"},
    {'4', "zones: plasma@"},  {'5', "zones: blackout@"},
};
inline constexpr std::string_view zone_start = " %d";
inline constexpr std::string_view edit_block = "# orvane\n# stage 1-1\n\nspeed: %d";

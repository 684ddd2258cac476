#pragma once

// Ctrl-C, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break on Windows) end the
// program as they ask, but never in the middle of a save: a save's guard
// holds them back from its first step to its last (see
// stage/save_guard.h). When one comes in the middle of a dialogue that has
// not saved, a line on standard error says that stage_1_1 was left
// unchanged before the program dies by it.

// How the notes on standard error end that say a dialogue was cut short,
// after the stage file's name.
inline constexpr char left_unchanged[] = " was left unchanged.";

// Sets up what the signals do. Called once, first thing, by the entry point.
void install_interruption_handlers();

// The menu says when a dialogue runs, and when it has ended.
void set_dialogue_running(bool running);

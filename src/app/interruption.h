#pragma once

#include <string_view>

// Ctrl-C, SIGTERM, SIGHUP and every other signal that can be caught (on
// Windows Ctrl-C, Ctrl-Break and the closing console) end or stop the
// program as they ask, but never in the middle of a save: a save's guard
// holds them back from its first change to its last (see
// stage/save_guard.h). When one comes in the middle of a dialogue that has
// not saved, a line on standard error says that stage_1_1 was left
// unchanged, or was not created where there was none, before the program
// dies by it. A stop says nothing; the continue that follows is the
// console's (io/standard_streams.h), which shows the question again at a
// terminal.

// How the notes on standard error end that say a dialogue was cut short,
// after the stage file's name: where there was a stage when the dialogue
// began, and where there was none.
inline constexpr char left_unchanged[] = " was left unchanged.";
inline constexpr char not_created[] = " was not created.";

// Sets up what the signals do. Called once, first thing, by the entry point.
void install_interruption_handlers();

// The menu says when a dialogue runs, and when it has ended.
void set_dialogue_running(bool running);

// Whether there is a stage now, for the notes above: looked at as they are
// told, by one call that is safe in a signal handler.
bool stage_exists();

// The note a signal that came now would write on standard error, its line
// end included; empty at the menu. Safe in a signal handler.
std::string_view interruption_note();

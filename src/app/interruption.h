#pragma once

// Ctrl-C, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break on Windows) end the
// program as they ask, but never in the middle of a save: they are taken
// only while the program waits on the console (see io/standard_streams.h).
// When one comes in the middle of a dialogue, a line on standard error
// says that stage_1_1 was left unchanged before the program dies by it.

// Holds the signals back everywhere but on the console, and sets up what
// they do. Called once, first thing, by the entry point.
void install_interruption_handlers();

// The menu says when a dialogue runs, and when it has ended.
void set_dialogue_running(bool running);

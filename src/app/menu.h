#pragma once

#include "io/console.h"
#include "stage/disk.h"
#include "stage/host.h"

// The program's main loop: banner, menu, one action, and again, until the
// user chooses 'x' or input ends at the menu. The stage file is saved
// through `on`.
//
// Returns the program's exit status: 0 when every action of the session
// saved what it was to save; 1 when input ended in the middle of a dialogue
// (which then saved nothing), or when a save was refused or failed (the
// session then went on as usual).
int main_menu(console& io, disk& on, host& system);

#pragma once

#include "console/console.h"

// The program's main loop: banner, menu, one action, and again, until the
// user chooses 'x'. Returns the program's exit status: 0 when the user left
// through the menu or input ended at the menu, 1 when input ended in the
// middle of a dialogue (which then wrote nothing).
int main_menu(console& io);

#pragma once

#include <ostream>

// The two information screens of the menu. Each prints its text and returns
// at once; the banner and menu printed next push it up the console.
void show_changelog(std::ostream& out);
void show_announcements(std::ostream& out);

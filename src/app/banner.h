#pragma once

#include <ostream>
#include <string_view>

// A line end, 37 hyphens and a line end: frames the banner and the changelog.
inline constexpr std::string_view separator_line = "\n-------------------------------------\n";

// Prints the program's banner, shown before every menu.
void show_banner(std::ostream& out);

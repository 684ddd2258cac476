#pragma once

#include <optional>
#include <ostream>

// Reads the command line before anything else runs. Gives nothing when the
// program is to show its menu as usual (no arguments, or only "--"), and
// otherwise the exit status it must end with at once: 0 after --help or
// --version, printed to `out`; 2 after wrong use, told on `err`. Never reads
// standard input nor touches the stage file.
std::optional<int> handle_options(int argc, char** argv, std::ostream& out, std::ostream& err);

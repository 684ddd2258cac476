/*
 * Prints two fixed texts, the changelog and the announcements, to whatever stream the caller
 * passes; no input is read and no state is kept.
 */
#include "app/screens.h"

#include <string_view>

#include "app/banner.h"

namespace {

// Newest first; each entry stands between two separator lines.
constexpr std::string_view changelog[] = {
    "V4 ----- Split Files\n",
    "V3 ----- Added Zones, Added Changelog, Added Edit File Feature, but still experimental,\n"
    "Added Announcements\n",
    "V2 ----- Code Fix, added random/all selections, added all bonuses\n",
    "V1 ----- Initial Version\n",
};

// Printed with nothing in between, so an entry has to carry its own line ends.
constexpr std::string_view announcements[] = {
    "1: The Stage Creator may one day become a graphical, windowed program, once I have learnt "
    "the windowing interface of the platform\n\n",
    "Generators may be implemented in a seperate program until I figure out #2\n\n",
};

}  // namespace

void show_changelog(std::ostream& out) {
  // The loop adds a separator after each entry, so four entries give five and neighbours share
  // one.
  out << separator_line;
  for (std::string_view entry : changelog) out << entry << separator_line;
}

void show_announcements(std::ostream& out) {
  for (std::string_view line : announcements) out << line;
}

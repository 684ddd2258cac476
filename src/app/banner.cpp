/*
 * Streams the banner's fixed pieces in order, without flushing.
 */
#include "app/banner.h"

namespace {

constexpr std::string_view title = "ORVANE Stage Creator ---- V4\n";
constexpr std::string_view credit = "Made by the ORVANE Stage Creator team\n";
constexpr std::string_view version = "V4 ----- Split files\n";
// Starts without a line end, unlike separator_line, because version has already ended its own.
constexpr std::string_view closing = "-------------------------------------\n\n";

}  // namespace

void show_banner(std::ostream& out) {
  out << separator_line << title << credit << version << closing;
}

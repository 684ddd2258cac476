#pragma once

#include <string>

// Text as the platform writes a text file or stream: on Windows each "\n"
// becomes CR LF, elsewhere it stays as it is. Written out here on its own,
// so that a test of the stage's bytes does not take the program's own
// translation for granted.
inline std::string in_text_mode(const std::string& text) {
#ifdef _WIN32
  std::string translated;
  for (char c : text) translated += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return translated;
#else
  return text;
#endif
}

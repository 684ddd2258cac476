/*
 * Paths are split and joined as text alone, without asking the disk: "a/b" gives "a" and "b", and
 * "a/" an empty last part.
 */
#include "stage/disk.h"

namespace {

std::string::size_type last_separator(const std::string& path) {
#ifdef _WIN32
  return path.find_last_of("/\\");
#else
  return path.rfind('/');
#endif
}

}  // namespace

std::string directory_of(const std::string& path) {
  std::string::size_type at = last_separator(path);
  if (at == std::string::npos) return ".";
  // In "/a" the separator is at 0, where substr(0, 0) would give an empty name.
  if (at == 0) return "/";
  return path.substr(0, at);
}

std::string base_name_of(const std::string& path) {
  std::string::size_type at = last_separator(path);
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string path_in(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

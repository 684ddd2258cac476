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

std::string temporary_path(const std::string& path, std::string_view unique) {
  return path_in(directory_of(path), "." + base_name_of(path) + "." + std::string(unique));
}

std::string next_unique_name(unsigned long long* state) {
  // Lower case only: Windows does not tell case apart in names.
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr unsigned long long count = sizeof letters - 1;
  // One step of splitmix64.
  unsigned long long bits = (*state += 0x9e3779b97f4a7c15ULL);
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
  bits ^= bits >> 31;
  std::string unique;
  for (int i = 0; i < 6; ++i, bits /= count) unique += letters[bits % count];
  return unique;
}

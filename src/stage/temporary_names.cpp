#include "stage/temporary_names.h"

#include "stage/disk.h"

std::string temporary_path(const std::string& path, std::string_view unique) {
  return path_in(directory_of(path), "." + base_name_of(path) + "." + std::string(unique));
}

std::string lock_path(const std::string& path) { return temporary_path(path, "lock"); }

std::string copy_path(const std::string& path) { return temporary_path(path, "old"); }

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

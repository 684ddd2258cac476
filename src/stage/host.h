#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

// What a save asks of the system beyond its files: the time, what a user
// is called, and a pause between two tries. The program uses real_host;
// the tests and the fuzzer set their own (memory_disk is one too).
class host {
 public:
  virtual ~host() = default;

  // The time now, in seconds since 1970.
  virtual std::int64_t now() = 0;
  // How a user is called, for the user to read ("alice"; "user 1237" where
  // the system has no account for the id; "someone" where it has no ids).
  virtual std::string name_of_user(long long user) = 0;
  // How a group is called: "team", or its number, "2000", where the system
  // has no entry for it (as here), as chgrp and setfacl take either.
  virtual std::string name_of_group(long long group) { return std::to_string(group); }
  // Waits a little, between two tries.
  virtual void pause(std::chrono::milliseconds how_long) = 0;
  // Whether someone watches the program's waits: standard error is its
  // terminal and the program is in the terminal's foreground (Windows:
  // standard error is a console). Where no one does (cron, a script with
  // pipes), no wait may last for ever: no one sees it told, nor can press
  // Ctrl-C.
  virtual bool watched() = 0;
  // What this run's saves keep for one another: the directories where a
  // save gave a name it could not store (name_store.h).
  virtual std::set<std::string>& unstored_names() = 0;
};

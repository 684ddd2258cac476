// Where a console event that comes during a save is taken on Windows: not
// on the handler's thread, but on the thread that saved, where its guard
// ends, after the save's outcome is known. The console's closing, logging
// off and shutting down, which Wine never sends, go the same way as Ctrl-C.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stage/save_guard.h"

namespace {

// What the guard handed over: each event, the thread it was taken on, and
// how many saves had ended by then.
struct taken {
  unsigned long event;
  DWORD thread;
  int saves_ended;
  save_result last;
};
std::vector<taken> taken_events;

void record(unsigned long event) {
  taken_events.push_back(
      {event, GetCurrentThreadId(), save_guard::saves_ended(), save_guard::last_result()});
}

// The event as the console's handler gives it, on a thread of its own:
// true when it was to end the program at once.
bool interrupt_from_another_thread(unsigned long event) {
  bool now = false;
  std::thread handler([&] { now = save_guard::interrupt(event); });
  handler.join();
  return now;
}

TEST(WindowsSaveGuard, AnEventDuringASaveIsTakenWhereTheSaveEnds) {
  save_guard::take_interruptions_with(record);
  for (unsigned long event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    taken_events.clear();
    const int saves_before = save_guard::saves_ended();
    {
      save_guard guard;
      guard.hold();
      EXPECT_FALSE(interrupt_from_another_thread(event));
      // A second event while the first waits is not taken again.
      EXPECT_FALSE(interrupt_from_another_thread(CTRL_C_EVENT));
      EXPECT_TRUE(taken_events.empty()) << "taken before the save ended";
      guard.ended(save_result::saved);
    }
    ASSERT_EQ(taken_events.size(), 1u);
    EXPECT_EQ(taken_events[0].event, event);
    EXPECT_EQ(taken_events[0].thread, GetCurrentThreadId());
    EXPECT_EQ(taken_events[0].saves_ended, saves_before + 1);
    EXPECT_EQ(taken_events[0].last, save_result::saved);
  }
  // A guard that only waited for the lock takes nothing: the event came
  // before any save began.
  taken_events.clear();
  { save_guard waiting; }
  EXPECT_TRUE(taken_events.empty());
  // The tests that follow in this process hand nothing to this one.
  save_guard::take_interruptions_with(nullptr);
}

// With no save running, the handler ends the program itself, at once, and
// no save starts after it: one that gets its lock then waits for the end.
// That is for good, until the program ends, so it runs in a process of its
// own, which tells what it saw on standard error: in this one, every later
// save would wait for ever.
TEST(WindowsSaveGuard, AnEventBetweenSavesKeepsTheNextFromStarting) {
  EXPECT_EXIT(
      {
        save_guard::take_interruptions_with(record);
        const bool at_once = interrupt_from_another_thread(CTRL_CLOSE_EVENT);
        const bool told_twice = interrupt_from_another_thread(CTRL_C_EVENT);
        static std::atomic<bool> started{false};
        std::thread next([] {
          save_guard guard;
          guard.hold();
          started = true;
        });
        next.detach();  // it never ends: the process ends around it
        Sleep(300);
        std::fprintf(stderr, "at once %d, told twice %d, a save started %d, events taken %d\n",
                     at_once, told_twice, started.load(), static_cast<int>(taken_events.size()));
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "at once 1, told twice 0, a save started 0, events taken 0");
}

}  // namespace

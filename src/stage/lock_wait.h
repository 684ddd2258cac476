#pragma once

// What a save says when it has waited for the lock a while: another
// program's save into the same directory runs, and this one waits for it to
// end. Said once for each wait, on standard error, after the stage's name
// and before the line end. Both systems' disks say it.
inline constexpr char waiting_for_other_save[] = ": waiting for another program's save to end";

// How long a save waits, in milliseconds, before it says so.
inline constexpr unsigned long waiting_note_after_ms = 1000;

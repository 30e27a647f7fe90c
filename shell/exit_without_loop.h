// shell/exit_without_loop.h
// The program's end when its event loop did not begin the orderly end after a
// SIGTERM or SIGINT (base/exit_signals.h): run off the main thread, which
// something holds, just before the process ends without its close order.
// What must end cleanly ends here, each wait bounded:
//   - the capture program of a live recording and of a voice clip gets
//     SIGTERM and is waited for, so its WAV tracks are closed (their headers
//     are written only at the close) before the program is gone; the
//     recording stays an unsaved session, which the next start lists for
//     recovery;
//   - no crash-safe file write begins any more, and those under way are
//     waited for (base/atomic_file.h).
// Nothing here waits on a file or on the logger: its log lines are written by
// a child process (base/child_writes.h), within the same limit, since the
// log folder may be on a file system that hangs. The caller ends the process.
#pragma once

#include <chrono>

#include "shell/services.h"

namespace kavro::shell {

// How long end_without_event_loop() waits, for the children, the writes and
// its log lines together: with the event loop's 3 s and the last line's short
// wait, the program ends within 5 s of the signal.
inline constexpr std::chrono::milliseconds kEndWithoutLoopLimit{1500};

void end_without_event_loop(Services& services, std::chrono::milliseconds limit);

}  // namespace kavro::shell

// base/atomic_write_hold.h
// For the process's end without its orderly close: holds the crash-safe file
// writes of base/atomic_file.h.
#pragma once

#include <chrono>

namespace kavro {

// From this call on, an atomic_write that has not begun waits until the
// process ends (it never begins), and the call waits up to `limit` for the
// writes under way to finish. True when none was left under way. Every file
// is whole either way (a write cut short leaves its target as it was); the
// wait keeps a save that was nearly done.
bool hold_atomic_writes(std::chrono::milliseconds limit);

}  // namespace kavro

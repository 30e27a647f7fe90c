// base/spawn_thread.h
// The one long-lived thread from which the program forks its child programs.
// A child asks the kernel (PR_SET_PDEATHSIG) for a signal when its parent ends,
// and Linux counts the *thread* that forked it as the parent: a child forked by
// a job or pool thread would be killed when that thread ends, while the child
// should run on. Forked from this thread, which lasts until the program ends,
// a child's life is tied to the program's.
//
// Threads: any thread may call run_on_spawn_thread; the work runs on the spawn
// thread, one piece at a time in the order asked, and the caller waits for it.
// The thread starts on first use with every signal blocked (its children inherit
// that mask and reset it before exec). close_spawn_thread joins it at the
// program's end; a later run starts it again.
#pragma once

#include <functional>

namespace kavro {

// Runs `work` on the spawn thread and returns once it has run. `work` must not
// call run_on_spawn_thread itself, nor throw.
void run_on_spawn_thread(const std::function<void()>& work);

// Stops and joins the spawn thread (no-op when it is not running). Called once
// every owner has stopped its children: children still running receive their
// parent-death signal.
void close_spawn_thread();

}  // namespace kavro

// framework/app_hooks.h
// What the program plugs into the framework when it builds its App: the setup
// hook, the window and run event handlers, the command handler, the
// `local-media` handler and the program's own test seams. Stored once before
// the event loop starts; the event hooks and the seams are called on the main
// thread, the media handler on the blocking pool.
#pragma once

#include <functional>

#include "base/json.h"
#include "framework/invocation.h"
#include "framework/local_media.h"

namespace kavro::framework {

class App;
class Window;
class WindowEvent;
class RunEvent;

struct AppHooks {
  // Runs once on the main thread when the event loop is ready and the
  // configured windows exist.
  std::function<void(App&)> setup;
  // Every event of every window, on the main thread.
  std::function<void(App&, Window&, WindowEvent&)> window_event;
  // Every event of the application, on the main thread; may refuse an exit.
  std::function<void(App&, RunEvent&)> run_event;
  // Runs once on the main thread after the event loop has ended and before
  // the runtimes stop: the program closes its subsystems here, so that the
  // pool's threads are free to be joined.
  std::function<void(App&)> closing;
  // Runs on the asynchronous runtime when SIGINT or SIGTERM asks the program
  // to end, before the exit is queued for the main loop, which a synchronous
  // command may still hold: the program cancels here the waits such a
  // command makes that any thread may end. Must not block.
  std::function<void()> exit_signal;
  // Makes the command handler once, when the App is built; it then receives
  // every call that is not a framework command, on the main thread.
  std::function<CommandHandler(App&)> command_handler;
  // Answers `local-media` requests; empty answers 404.
  LocalMediaHandler local_media;
  // The program's own seams of the control socket (after the framework's):
  // answers `reply` and returns true for a seam it knows, else returns false.
  std::function<bool(App&, const Json& request, const ReplyFn& reply)> seam;
};

}  // namespace kavro::framework

// testing/kill_shim/kill_at_rename_shim.cpp
// Preloaded into a program, this kills it with SIGKILL as it is about to
// rename a file over the path KAVRO_KILL_AT_RENAME_TO names (the last step
// of a crash-safe write): the files are then those a kill at that instant
// leaves, that file as it was before. Every other rename passes through.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" int rename(const char* from, const char* to) noexcept {
  static const char* const target = getenv("KAVRO_KILL_AT_RENAME_TO");
  if (target != nullptr && to != nullptr && strcmp(target, to) == 0) kill(getpid(), SIGKILL);
  using Rename = int (*)(const char*, const char*);
  static const Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

// base/thread_name.cpp
#include "base/thread_name.h"

#include <pthread.h>

namespace kavro {

void name_this_thread(std::string_view name) {
  // pthread_setname_np refuses a name over the limit (ERANGE) and leaves the
  // thread with the name it inherited: "meeting-detector", one byte too
  // long, went unnamed that way.
  const std::string cut(name.substr(0, kMostThreadNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

ThreadNameScope::ThreadNameScope(std::string_view name) {
  char previous[kMostThreadNameBytes + 1] = {0};
  if (pthread_getname_np(pthread_self(), previous, sizeof previous) == 0) previous_ = previous;
  name_this_thread(name);
}

ThreadNameScope::~ThreadNameScope() {
  if (!previous_.empty()) name_this_thread(previous_);
}

}  // namespace kavro

// base/thread_name_test.cpp
#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "base/thread_group.h"

namespace kavro {
namespace {

std::string own_name() {
  char name[kMostThreadNameBytes + 1] = {0};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

// A name over the kernel's limit is cut there: the system call alone refuses
// it and leaves the thread with the name it inherited.
TEST(ThreadName, EachWayOfStartingAThreadNamesItAndALongNameIsCut) {
  struct Case {
    const char* name;
    const char* seen;
  };
  for (const Case& c : {Case{"feishu-ws", "feishu-ws"}, Case{"meeting-detector", "meeting-detecto"},
                        Case{"fifteen-bytes-x", "fifteen-bytes-x"}}) {
    SCOPED_TRACE(c.name);
    std::string seen;
    start_named_thread(c.name, [&seen] { seen = own_name(); }).join();
    EXPECT_EQ(seen, c.seen);
    {
      ThreadGroup group;
      std::string in_group;
      group.spawn(c.name, [&in_group] { in_group = own_name(); });
      group.join_all();
      EXPECT_EQ(in_group, c.seen);
    }
  }
}

// A thread started inside a scope takes the scope's name, as a library's
// unnamed thread started inside a call does; the caller gets its own back.
TEST(ThreadName, AScopeNamesTheThreadsStartedInItAndGivesTheNameBack) {
  std::string started;
  std::string after;
  start_named_thread("calendar-call", [&] {
    {
      const ThreadNameScope scope("libecal-dbus");
      std::thread([&started] { started = own_name(); }).join();
    }
    after = own_name();
  }).join();
  EXPECT_EQ(started, "libecal-dbus");
  EXPECT_EQ(after, "calendar-call");
}

}  // namespace
}  // namespace kavro

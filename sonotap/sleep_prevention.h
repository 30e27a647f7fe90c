// sonotap/sleep_prevention.h
// The activity that keeps the machine from sleeping while a capture runs:
// begun at capture start-up and on resume, ended on pause and at shutdown.
// Keeping the machine awake is a courtesy, never a condition: a realisation
// that cannot begin the activity says so in its own way and the capture goes
// on. Realisation: logind_sleep_prevention.h (a logind inhibitor); in tests a
// fake login1 on a private system bus (testing/fake_login1.h).
// Threading: called from one thread at a time (sonotap's main thread).
#pragma once

namespace kavro::sonotap {

class SleepPrevention {
 public:
  virtual ~SleepPrevention() = default;
  // Begins the activity; does nothing while it is held.
  virtual void begin() = 0;
  // Ends it; does nothing when none is held.
  virtual void end() = 0;
};

}  // namespace kavro::sonotap

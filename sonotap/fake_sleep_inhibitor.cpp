// sonotap/fake_sleep_inhibitor.cpp
#include "sonotap/fake_sleep_inhibitor.h"

namespace kavro::sonotap {

Status FakeSleepInhibitor::take() {
  if (held_) return Status::Ok();
  ++takes_;
  held_ = answer_.ok();
  return answer_;
}

}  // namespace kavro::sonotap

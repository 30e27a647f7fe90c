// base/thread_cancel.cpp
#include "base/thread_cancel.h"

namespace kavro {
namespace {

thread_local const std::atomic<bool>* bound_cancel_flag = nullptr;

}  // namespace

ThreadCancelScope::ThreadCancelScope(const std::atomic<bool>* flag) : previous_(bound_cancel_flag) {
  bound_cancel_flag = flag;
}

ThreadCancelScope::~ThreadCancelScope() { bound_cancel_flag = previous_; }

bool thread_cancel_requested() {
  const std::atomic<bool>* flag = bound_cancel_flag;
  return flag != nullptr && flag->load();
}

}  // namespace kavro

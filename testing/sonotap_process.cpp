// testing/sonotap_process.cpp
#include "testing/sonotap_process.h"

#include <algorithm>

namespace kavro::testing {
namespace {

constexpr std::chrono::milliseconds kPoll{20};

ProcessOptions options_for(const std::string& binary, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.argv.push_back(binary);
  o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
  o.set_env = env;
  o.max_capture = 16 << 20;
  return o;
}

}  // namespace

Result<std::unique_ptr<SonotapProcess>> SonotapProcess::start(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& env) {
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child,
                         ChildProcess::spawn(options_for(binary, arguments, env)));
  return std::unique_ptr<SonotapProcess>(new SonotapProcess(std::move(child)));
}

Result<ProcessOutput> SonotapProcess::run(const std::string& binary,
                                          const std::vector<std::string>& arguments,
                                          const std::map<std::string, std::string>& env,
                                          std::chrono::milliseconds timeout) {
  ProcessOptions o = options_for(binary, arguments, env);
  o.timeout = timeout;
  return run_process(o);
}

void SonotapProcess::parse_new_lines() {
  const std::string& text = child_.stdout_text();
  for (;;) {
    const size_t end = text.find('\n', parsed_bytes_);
    if (end == std::string::npos) return;
    const std::string line = text.substr(parsed_bytes_, end - parsed_bytes_);
    parsed_bytes_ = end + 1;
    events_.push_back(Json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
}

std::vector<Json> SonotapProcess::events() {
  if (!child_.exit_status()) (void)child_.wait_for(std::chrono::milliseconds(0));
  parse_new_lines();
  return events_;
}

int SonotapProcess::index_of(const std::string& name, size_t from) {
  return index_of_one_of({name}, from);
}

int SonotapProcess::index_of_one_of(const std::vector<std::string>& names, size_t from) {
  events();
  for (size_t i = from; i < events_.size(); ++i) {
    if (!events_[i].is_object()) continue;
    const std::string name = events_[i].value("event", "");
    if (std::find(names.begin(), names.end(), name) != names.end()) return static_cast<int>(i);
  }
  return -1;
}

std::optional<Json> SonotapProcess::wait_for_event(const std::string& name,
                                                   std::chrono::milliseconds timeout, size_t from) {
  return wait_for_one_of({name}, timeout, from);
}

std::optional<Json> SonotapProcess::wait_for_one_of(const std::vector<std::string>& names,
                                                    std::chrono::milliseconds timeout,
                                                    size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (int i = index_of_one_of(names, from); i >= 0) return events_[static_cast<size_t>(i)];
    if (child_.exit_status() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    (void)child_.wait_for(kPoll);
  }
}

Status SonotapProcess::signal(int sig) { return child_.signal(sig); }

std::optional<ExitStatus> SonotapProcess::wait(std::chrono::milliseconds timeout) {
  auto status = child_.wait_for(timeout);
  parse_new_lines();
  if (!status.ok()) return std::nullopt;
  return *status;
}

}  // namespace kavro::testing

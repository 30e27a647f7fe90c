// testing/sonotap_process.h
// Runs the real sonotap binary for a test and reads its event lines as they
// come: each stdout line is parsed as one JSON object. Waits are bounded; the
// destructor kills a child that still runs.
//
//   auto run = SonotapProcess::start(binary, {"--socket", s, "--out", o}, env);
//   auto ready = run->wait_for_event("ready", 20s);
//   run->signal(SIGTERM);  auto status = run->wait(20s);
// Used by one test thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::testing {

class SonotapProcess {
 public:
  // Starts `binary` with `arguments` (after the program path) and the test's
  // environment plus `env`.
  static Result<std::unique_ptr<SonotapProcess>> start(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& env);
  // Runs it to its end (at most `timeout`) and returns its exit status.
  static Result<ProcessOutput> run(const std::string& binary,
                                   const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& env,
                                   std::chrono::milliseconds timeout);

  // Every event line so far (reads what the child wrote meanwhile).
  std::vector<Json> events();
  // The first event named `name` at index `from` or later, waiting up to `timeout`.
  std::optional<Json> wait_for_event(const std::string& name, std::chrono::milliseconds timeout,
                                     size_t from = 0);
  // The first event named one of `names` at index `from` or later: for a
  // wait whose outcome may be either.
  std::optional<Json> wait_for_one_of(const std::vector<std::string>& names,
                                      std::chrono::milliseconds timeout, size_t from = 0);
  // Index of the first event named `name` at `from` or later; -1 when none yet.
  int index_of(const std::string& name, size_t from = 0);
  // As index_of, for the first event named one of `names`.
  int index_of_one_of(const std::vector<std::string>& names, size_t from = 0);
  Status signal(int sig);
  pid_t pid() const { return child_.pid(); }
  // Waits for the end; nothing when it still runs after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  const std::string& stderr_text() const { return child_.stderr_text(); }

 private:
  explicit SonotapProcess(ChildProcess child) : child_(std::move(child)) {}
  void parse_new_lines();

  ChildProcess child_;
  size_t parsed_bytes_ = 0;
  std::vector<Json> events_;
};

}  // namespace kavro::testing

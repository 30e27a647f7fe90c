// shell/command_opener_linux.h
// Opens an address with `xdg-open` (or another program given for tests): the
// program is started with the argument vector {program, url}, never through a
// shell, its standard input is /dev/null, and its exit is collected by a task
// on `reaper` (the blocking pool), so nothing waits for it here. A program
// that cannot start is ignored. Safe from any thread; `reaper` outlives it.
#pragma once

#include <string>

#include "base/task_runner.h"
#include "shell/command_opener.h"

namespace kavro::shell {

class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(TaskRunner& reaper, std::string program = "xdg-open")
      : reaper_(reaper), program_(std::move(program)) {}

  void open_url(const std::string& url) override;

 private:
  TaskRunner& reaper_;
  const std::string program_;
};

}  // namespace kavro::shell

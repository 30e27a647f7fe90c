// shell/command_opener.h
// Hands an address to the desktop's default handler, behind one interface:
// the Linux realisation runs `xdg-open` (shell/command_opener_linux.h), the
// test double records (shell/command_opener_fake.h). open_url() never waits
// for the handler and never fails: a handler that cannot start is ignored.
// Implementations must be safe to call from any thread.
#pragma once

#include <string>

namespace kavro::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open_url(const std::string& url) = 0;
};

}  // namespace kavro::shell

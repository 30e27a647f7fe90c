// webdav/dav_lock_test_support.h
// A WebDAV lock (RFC 4918 LOCK) that another client holds on a file, for
// tests against a server that keeps locks (Apache mod_dav): writes by
// anyone else meet 423 until it is released. One thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "webdav/client.h"

namespace kavro::webdav {

class DavLock {
 public:
  DavLock(const WebdavClient& client, const std::string& url) : client_(client), url_(url) {
    const std::string body =
        R"(<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">)"
        R"(<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>)"
        R"(<D:owner>another client</D:owner></D:lockinfo>)";
    Result<WebdavResponse> locked = client_.send(
        "LOCK", url_, body, {{"Content-Type", "application/xml"}, {"Timeout", "Second-600"}});
    EXPECT_TRUE(locked.ok()) << locked.error();
    if (!locked.ok()) return;
    EXPECT_EQ(locked->status, 200) << locked->body;
    for (const auto& [name, value] : locked->headers) {
      if (name.size() == 10 && std::equal(name.begin(), name.end(), "lock-token",
                                          [](char x, char y) { return std::tolower(x) == y; })) {
        token_ = value;
      }
    }
    EXPECT_FALSE(token_.empty());
  }
  ~DavLock() { release(); }
  // Unlocks the file (once).
  void release() {
    if (released_) return;
    released_ = true;
    Result<WebdavResponse> unlocked =
        client_.send("UNLOCK", url_, std::nullopt, {{"Lock-Token", token_}});
    EXPECT_TRUE(unlocked.ok() && unlocked->status == 204);
  }
  DavLock(const DavLock&) = delete;
  DavLock& operator=(const DavLock&) = delete;

 private:
  const WebdavClient& client_;
  std::string url_;
  std::string token_;
  bool released_ = false;
};

}  // namespace kavro::webdav

// base/url_test.cpp
#include "base/url.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  int port;  // -1: none
  const char* path;
  const char* query;  // nullptr: none
  const char* href;
};

TEST(ParseUrl, ReadsHttpAddressesAsBrowsersDo) {
  const ParseCase cases[] = {
      {"https://dav.example.org/remote.php/dav/files/me/", "https", "dav.example.org", -1,
       "/remote.php/dav/files/me/", nullptr, "https://dav.example.org/remote.php/dav/files/me/"},
      {"  HTTP://Example.ORG:8080  ", "http", "example.org", 8080, "/", nullptr,
       "http://example.org:8080/"},
      {"http://example.org:80/a", "http", "example.org", -1, "/a", nullptr, "http://example.org/a"},
      {"https://u:p%20w@[::1]:8443/dav?x=1 2#frag", "https", "[::1]", 8443, "/dav", "x=1%202",
       "https://u:p%20w@[::1]:8443/dav?x=1%202"},
      {"http://127.0.0.1/a/./b/../c/", "http", "127.0.0.1", -1, "/a/c/", nullptr,
       "http://127.0.0.1/a/c/"},
      {"http:\\\\host\\a b\\c", "http", "host", -1, "/a%20b/c", nullptr, "http://host/a%20b/c"},
      {"http://host/%2e%2E/x", "http", "host", -1, "/x", nullptr, "http://host/x"},
      {"http://host?q", "http", "host", -1, "/", "q", "http://host/?q"},
      {"http://", "http", "", -1, "/", nullptr, "http:///"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = parse_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port ? static_cast<int>(*url->port) : -1, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query.has_value(), c.query != nullptr);
    if (c.query) {
      EXPECT_EQ(*url->query, c.query);
    }
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(ParseUrl, OtherSchemesAreNamedOnly) {
  Result<Url> ftp = parse_url("ftp://files.example.org/x");
  ASSERT_TRUE(ftp.ok());
  EXPECT_EQ(ftp->scheme, "ftp");
  Result<Url> mail = parse_url("mailto:me@example.org");
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->hierarchical);
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  for (const char* text :
       {"", "example.org/dav", "/dav", "1http://x", "http://exa mple.org/", "http://host:99999/",
        "http://host:8a/", "http://[::1/", "http://user@/x", "http://a<b/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text).ok());
  }
}

TEST(AppendPathSegment, EncodesOneSegmentAndKeepsTheDoubleSlash) {
  struct Case {
    const char* base;
    std::vector<std::string> segments;
    const char* href;
  };
  const Case cases[] = {
      {"http://h/dav/", {"Kavro", "manifest.json"}, "http://h/dav//Kavro/manifest.json"},
      {"http://h/", {"Kavro", "manifest.json"}, "http://h/Kavro/manifest.json"},
      {"http://h/", {"team/notes"}, "http://h/team%2Fnotes"},
      {"http://h/", {"Kavro", "notes", "My note.md"}, "http://h/Kavro/notes/My%20note.md"},
      {"http://h/d/?a=b", {"Kavro", "x"}, "http://h/d//Kavro/x?a=b"},
      {"http://h/", {".", "Kavro", "..", "x"}, "http://h/Kavro/x"},
      {"http://h/", {"50%#?\\`{}\"<>\xc3\xa9"}, "http://h/50%25%23%3F%5C%60%7B%7D%22%3C%3E%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    Result<Url> url = parse_url(c.base);
    ASSERT_TRUE(url.ok());
    for (const std::string& s : c.segments) append_path_segment(*url, s);
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(IsLoopbackHost, OnlyWhatNamesThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.0.0.10", true},
      {"127.255.0.199", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost.", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.example", false},
      {"127.0.0.1.", false},
      {"127.0.0.1.5", false},
      {"127.0.0.1000", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"127.0.0.08", false},
      {"127.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  }
}

}  // namespace
}  // namespace kavro

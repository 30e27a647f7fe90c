// shell/note_sync_limits_desk_test.cpp
// The real kavro-desk against a note service that answers too deeply or too
// much: the sync ends with a text, nothing is applied, and the program
// stays up with little memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "shell/live_session_test_support.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"

namespace kavro::shell::test {
namespace {

// The most memory the process has held, in bytes.
uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is the process's peak resident size, reported in kB after the six-character tag, so
    // the number is multiplied by 1024; stoull skips the spaces before it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  // Answers 0 when the status file cannot be read or has no VmHWM line.
  return 0;
}

// Binds the desk to a local HTTP server, then for each row swaps in that row's canned answer for
// /v1/sync and runs one sync against the same running desk.
TEST(NoteSyncLimitsDesk, DeepAndOversizedAnswersEndTheSyncWithAText) {
  testing::TempDir dir;
  auto server = testing::HttpServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  LiveDesk desk(dir, {});
  ASSERT_TRUE(desk.connect()) << desk.child().err_text();
  RawControlClient& c = desk.client();
  c.ok("inspiration_cloud_bind", Json{{"userId", "u"}, {"apiBase", (*server)->url()}});

  // A single upsert whose record is nested 100,000 levels, far past the 512-level limit the
  // expected error names.
  const std::string deep =
      R"({"changes": [{"op": "upsert", "entityType": "inspiration", "entityId": "inspiration:d",
          "record": )" +
      testing::nested_json(100000, true) + "}]}";
  // 4194304 bytes is 4 MiB; both the announced 1 GiB length and the 16 MiB body without a length
  // exceed it.
  const std::string cap = "network: the response body is larger than the limit of 4194304 bytes";
  const struct {
    const char* name;
    testing::CannedResponse answer;
    std::string error;
  } rows[] = {
      {"a record nested 100,000 levels",
       {.body = deep},
       "server: answer JSON nested deeper than 512 levels"},
      {"1 GiB announced", {.body = "{}", .declared_length = uint64_t{1} << 30}, cap},
      {"16 MiB without a length",
       {.body = std::string(16 << 20, ' '), .close_delimited = true},
       cap},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (*server)->route("/v1/sync", row.answer);
    const Json summary = c.ok("inspiration_cloud_sync", Json{{"token", "t"}});
    EXPECT_EQ(summary["error"], row.error) << summary.dump();
    EXPECT_EQ(summary["cursor"], "") << summary.dump();
    EXPECT_EQ(summary["appliedChanges"], 0) << summary.dump();
    EXPECT_TRUE(desk.child().running());
  }
  // No row applied a change, so the local list is still empty.
  EXPECT_EQ(c.ok("inspiration_list"), Json::array());
  const uint64_t peak = peak_resident_bytes(desk.child().pid());
  // 100 << 20 bytes is 100 MiB.
  EXPECT_LT(peak, uint64_t{100} << 20);
  std::cout << "kavro-desk peak resident set: " << (peak >> 20) << " MiB\n";
}

}  // namespace
}  // namespace kavro::shell::test

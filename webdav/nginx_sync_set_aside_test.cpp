// webdav/nginx_sync_set_aside_test.cpp
// Syncs with a deletion to record through a real nginx whose share offers
// no COPY (its dav_methods line without it, so COPY is answered 405): a
// damaged record of deletions is moved aside and the deletion synced, also
// when the sync stops between the move and the successor (its upload lost
// on the way, through a proxy in front of nginx) or the move's answer is
// lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "store/set_aside.h"
#include "testing/nginx_dav.h"
#include "testing/require_tools.h"
#include "testing/stale_answer_proxy.h"
#include "webdav/apache_sync_test_support.h"
#include "webdav/deletion_records.h"
#include "webdav/sync_base.h"

namespace kavro::webdav {
namespace {

using testing::NginxDav;

class NginxWithoutCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::nginx_program() != "/usr/sbin/nginx") KAVRO_REQUIRE_PROGRAMS("nginx");
    KAVRO_REQUIRE_PROGRAMS("openssl");
    if (!std::filesystem::exists(testing::kNginxDavExtModule)) {
      if (testing::running_under_ci()) FAIL() << testing::kNginxDavExtModule << " is missing";
      GTEST_SKIP() << testing::kNginxDavExtModule << " is not installed";
    }
    Result<std::unique_ptr<NginxDav>> started = NginxDav::start("PUT DELETE MKCOL MOVE");
    ASSERT_TRUE(started.ok()) << started.error();
    nginx_ = std::move(started).value();
  }
  std::filesystem::path served(const std::string& folder) const {
    return nginx_->folder() / folder;
  }

  testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  std::unique_ptr<NginxDav> nginx_;
};

// A record of deletions that does not read, or reads torn (every read of it
// cut in half on the way: the file moved holds another device's record), is
// moved aside, the deletion made here is synced, and the other device's
// record reaches the successor, whether the sync stops after the move (the
// successor's upload lost) and the next one finishes, or the move's answer
// is lost and the sync finds the file moved.
TEST_F(NginxWithoutCopy, ADamagedRecordIsMovedAsideAndTheDeletionSynced) {
  enum class Fault { kNone, kUploadLost, kMoveAnswerLost };
  const struct {
    const char* name;
    bool torn;
    Fault fault;
  } cases[] = {
      {"damaged", false, Fault::kNone},
      {"read torn", true, Fault::kNone},
      {"read torn, the successor's upload lost", true, Fault::kUploadLost},
      {"damaged, the successor's upload lost", false, Fault::kUploadLost},
      {"read torn, the move's answer lost", true, Fault::kMoveAnswerLost},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "NoCopy" + std::to_string(++n);
    Result<std::unique_ptr<testing::StaleAnswerProxy>> proxy =
        testing::StaleAnswerProxy::start(nginx_->http_url());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    Installation a((*proxy)->url(), "dav", clock_, folder);
    Installation b(nginx_->http_url(), "dav", clock_, folder);
    for (const char* id : {"gone", "x", "y"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    ASSERT_TRUE(b.sync(Json()).ok());
    // The other device's deletion, on record.
    ASSERT_TRUE(b.remove("gone").ok());
    ASSERT_TRUE(b.sync(Json()).ok());
    const std::string record = testing::read_file(served(folder) / "deletions.json");
    if (c.torn) {
      (*proxy)->cut_reads("/deletions.json", 1000);
    } else {
      testing::write_file(served(folder) / "deletions.json", "{damaged");
    }
    switch (c.fault) {
      case Fault::kNone:
        break;
      case Fault::kUploadLost:
        (*proxy)->drop("PUT", "/deletions.json", false);
        break;
      case Fault::kMoveAnswerLost:
        (*proxy)->drop("MOVE", "/deletions.json", true);
        break;
    }

    ASSERT_TRUE(a.remove("x").ok());
    Result<SyncSummary> done = a.sync(Json());
    if (c.fault == Fault::kUploadLost) {
      ASSERT_FALSE(done.ok());
      EXPECT_FALSE(std::filesystem::exists(served(folder) / "deletions.json"));
      (*proxy)->cut_reads("/deletions.json", 0);
      done = a.sync(Json());
    }
    ASSERT_TRUE(done.ok()) << done.error();
    (*proxy)->cut_reads("/deletions.json", 0);
    EXPECT_GE((*proxy)->faults(), c.fault == Fault::kNone ? 0 : 1);

    const std::set<std::string> copies = store::set_aside_copies(served(folder) / "deletions.json");
    ASSERT_EQ(copies.size(), 1u);
    const std::filesystem::path copy =
        served(folder) / std::filesystem::path(*copies.begin()).filename();
    EXPECT_EQ(testing::read_file(copy), c.torn ? record : "{damaged");
    Result<DeletionRecords> successor =
        DeletionRecords::parse(testing::read_file(served(folder) / "deletions.json"));
    ASSERT_TRUE(successor.ok());
    EXPECT_EQ(successor->deleted("todos").count("x"), 1u);
    EXPECT_EQ(successor->deleted("todos").count("gone"), c.torn ? 1u : 0u);
    const FolderIdentity identity = folder_identity(load_webdav_config(a.paths, a.secrets).value());
    EXPECT_TRUE(load_sync_base(a.paths, identity).moving_aside.empty());
    // Settled on both: x deleted everywhere, and "gone" too where its record
    // was kept (a damaged record lost it, and this device put it back).
    for (Installation* device : {&b, &a, &b}) ASSERT_TRUE(device->sync(Json()).ok());
    const std::set<std::string> left =
        c.torn ? std::set<std::string>{"y"} : std::set<std::string>{"gone", "y"};
    EXPECT_EQ(ids_of(testing::read_file(served(folder) / "todos.json")), left);
    EXPECT_EQ(a.ids(), left);
    EXPECT_EQ(b.ids(), left);
  }
}

}  // namespace
}  // namespace kavro::webdav

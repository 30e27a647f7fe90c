// store/deletion_acts_test.cpp
#include "store/deletion_acts.h"

#include <gtest/gtest.h>

#include "store/set_aside.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::store {
namespace {
namespace fs = std::filesystem;

class DeletionActsTest : public ::testing::Test {
 protected:
  fs::path store_file() const { return dir_.path() / "local-todos" / "index.json"; }
  DeletionActs read() { return read_deletion_acts(store_file(), clock_).value(); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
};

TEST_F(DeletionActsTest, RecordedUntilClearedUnlessMadeAgain) {
  EXPECT_TRUE(read().empty());
  ASSERT_TRUE(record_deletion_acts(store_file(), {"a", "b"}, "2025-01-01T00:00:00.000Z", clock_).ok());
  EXPECT_EQ(deletion_acts_path(store_file()), dir_.path() / "local-todos" / ".index.json.deleted");
  const DeletionActs taken = read();
  EXPECT_EQ(taken, (DeletionActs{{"a", "2025-01-01T00:00:00.000Z"},
                                 {"b", "2025-01-01T00:00:00.000Z"}}));
  // "b" deleted again while a sync took the first deletion to the server.
  ASSERT_TRUE(record_deletion_acts(store_file(), {"b"}, "2025-01-02T00:00:00.000Z", clock_).ok());
  ASSERT_TRUE(clear_deletion_acts(store_file(), taken, clock_).ok());
  EXPECT_EQ(read(), (DeletionActs{{"b", "2025-01-02T00:00:00.000Z"}}));
  ASSERT_TRUE(withdraw_deletion_acts(store_file(), {"b"}, clock_).ok());
  EXPECT_TRUE(read().empty());
}

TEST_F(DeletionActsTest, ADamagedFileIsSetAsideAndAFolderInItsPlaceFails) {
  for (const char* bytes : {"{not json", "[1,2]", R"({"deleted":[]})"}) {
    SCOPED_TRACE(bytes);
    testing::write_file(deletion_acts_path(store_file()), bytes);
    EXPECT_TRUE(read().empty());
    EXPECT_FALSE(fs::exists(deletion_acts_path(store_file())));
    EXPECT_EQ(set_aside_copies(deletion_acts_path(store_file())).size(), 1u);
    for (const std::string& copy : set_aside_copies(deletion_acts_path(store_file())))
      fs::remove(store_file().parent_path() / copy);
  }
  fs::create_directories(deletion_acts_path(store_file()));
  EXPECT_FALSE(read_deletion_acts(store_file(), clock_).ok());
  EXPECT_FALSE(record_deletion_acts(store_file(), {"a"}, "t", clock_).ok());
}

TEST_F(DeletionActsTest, TheOldestGoBeyondTheBound) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxDeletionActs; ++i) ids.push_back("old" + std::to_string(i));
  ASSERT_TRUE(record_deletion_acts(store_file(), ids, "2025-01-01T00:00:00.000Z", clock_).ok());
  ASSERT_TRUE(record_deletion_acts(store_file(), {"new"}, "2025-02-01T00:00:00.000Z", clock_).ok());
  const DeletionActs acts = read();
  EXPECT_EQ(acts.size(), kMaxDeletionActs);
  EXPECT_TRUE(acts.contains("new"));
}

}  // namespace
}  // namespace kavro::store

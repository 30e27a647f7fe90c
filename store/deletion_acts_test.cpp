// store/deletion_acts_test.cpp
#include "store/deletion_acts.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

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

// A file that does not read, or a folder in its place, is set aside, never
// written over; the file that takes its place names the copy until a sync
// has said so. A record that cannot be set aside (its count of set-asides
// cannot be kept) fails, reading and recording alike.
TEST_F(DeletionActsTest, ADamagedFileIsSetAsideAndNamedUntilSaid) {
  const fs::path acts = deletion_acts_path(store_file());
  auto read_with_store = [&](std::set<std::string> held) {
    return read_deletion_acts_with_store(store_file(), clock_, [&]() -> Result<std::set<std::string>> {
      return held;
    });
  };
  for (const char* bytes : std::initializer_list<const char*>{"{not json", "[1,2]", R"({"deleted":[]})", "", nullptr}) {
    SCOPED_TRACE(bytes ? bytes : "a folder");
    if (bytes) {
      testing::write_file(acts, bytes);
    } else {
      fs::create_directories(acts / "inside");
    }
    DeletionActsRead got = read_with_store({}).value();
    EXPECT_TRUE(got.acts.empty());
    EXPECT_FALSE(got.error.has_value());
    const std::set<std::string> copies = set_aside_copies(acts);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(got.unreadable_copies, std::vector<std::string>{*copies.begin()});
    if (bytes) {
      EXPECT_EQ(testing::read_file(store_file().parent_path() / *copies.begin()), bytes);
    } else {
      EXPECT_TRUE(fs::is_directory(store_file().parent_path() / *copies.begin() / "inside"));
    }
    // A deletion made meanwhile keeps the name; a sync that said it drops it.
    ASSERT_TRUE(record_deletion_acts(store_file(), {"a"}, "t", clock_).ok());
    EXPECT_EQ(read_with_store({}).value().unreadable_copies, got.unreadable_copies);
    ASSERT_TRUE(clear_deletion_acts(store_file(), {}, clock_, got.unreadable_copies).ok());
    EXPECT_TRUE(read_with_store({}).value().unreadable_copies.empty());
    EXPECT_EQ(read(), (DeletionActs{{"a", "t"}}));
    ASSERT_TRUE(withdraw_deletion_acts(store_file(), {"a"}, clock_).ok());
    fs::remove_all(store_file().parent_path() / *copies.begin());
    fs::remove(acts);
  }
  fs::remove(acts);
  fs::create_directories(acts);
  const fs::path count = store_file().parent_path() / "..index.json.deleted.set-asides";
  fs::remove(count);
  fs::create_directories(count);
  EXPECT_FALSE(read_deletion_acts(store_file(), clock_).ok());
  EXPECT_TRUE(read_with_store({}).value().error.has_value());
  EXPECT_FALSE(record_deletion_acts(store_file(), {"a"}, "t", clock_).ok());
  EXPECT_TRUE(fs::is_directory(acts));
}

// An act for a record the store holds is a deletion that did not happen:
// read with the store, it is withdrawn. A deletion under way (its act
// recorded, the record not yet removed) is not seen half done: the read
// waits for it.
TEST_F(DeletionActsTest, AnActForARecordStillStoredIsWithdrawn) {
  ASSERT_TRUE(record_deletion_acts(store_file(), {"kept", "gone"}, "t", clock_).ok());
  DeletionActsRead read = read_deletion_acts_with_store(
      store_file(), clock_, [] { return Result<std::set<std::string>>(std::set<std::string>{"kept"}); })
      .value();
  EXPECT_EQ(read.acts, (DeletionActs{{"gone", "t"}}));
  EXPECT_EQ(this->read(), (DeletionActs{{"gone", "t"}}));

  std::set<std::string> stored = {"x"};
  std::mutex stored_mu;
  std::promise<void> recorded, go_on;
  std::future<Status> deletion = std::async(std::launch::async, [&] {
    return record_deletion_acts_then(store_file(), {"x"}, "t2", clock_, [&] {
      recorded.set_value();
      go_on.get_future().wait();
      std::lock_guard hold(stored_mu);
      stored.erase("x");
      return Status::Ok();
    });
  });
  recorded.get_future().wait();
  std::future<DeletionActsRead> sync_read = std::async(std::launch::async, [&] {
    return read_deletion_acts_with_store(store_file(), clock_, [&]() -> Result<std::set<std::string>> {
             std::lock_guard hold(stored_mu);
             return stored;
           })
        .value();
  });
  go_on.set_value();
  ASSERT_TRUE(deletion.get().ok());
  EXPECT_EQ(sync_read.get().acts, (DeletionActs{{"gone", "t"}, {"x", "t2"}}));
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

// store/vault_mirror_written_test.cpp
// The log of what the mirror wrote: hashes added in a call count at once and
// after a flush, an append cut short costs only its own line, and a long log
// is cut down to the hashes the index holds as written.
#include "store/vault_mirror_written.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hashing.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::vault {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

std::string hash_of(int i) { return sha256_hex("copy " + std::to_string(i)); }

TEST(WrittenHashes, AddedHashesCountAndOutliveTheCall) {
  TempDir tmp;
  const fs::path log = tmp.path() / kWrittenHashesFile;
  {
    WrittenHashes written(log);
    EXPECT_FALSE(written.contains(hash_of(1)));
    written.add(hash_of(1));
    written.add("not a hash");
    EXPECT_TRUE(written.contains(hash_of(1)));
    written.flush();
  }
  EXPECT_EQ(read_file(log), hash_of(1) + "\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An append cut short: its half line is skipped, the next starts anew.
  write_file(log, hash_of(1) + "\n" + hash_of(2).substr(0, 20));
  {
    WrittenHashes written(log);
    written.add(hash_of(3));
    written.flush();
  }
  WrittenHashes again(log);
  EXPECT_TRUE(again.contains(hash_of(1)));
  EXPECT_FALSE(again.contains(hash_of(2)));
  EXPECT_TRUE(again.contains(hash_of(3)));
  EXPECT_FALSE(WrittenHashes(tmp.path() / "missing").contains(hash_of(1)));
}

TEST(WrittenHashes, ALongLogKeepsOnlyWhatTheIndexHoldsAsWritten) {
  TempDir tmp;
  FakeClock clock;
  const fs::path store_file = tmp.path() / "index.json";
  auto lock = store::lock_store(store_file);
  VaultIndex index = VaultIndex::load(store_file).value();
  index.upsert("todo:a", "A.md", "A", hash_of(1), "/v", clock);
  index.upsert("todo:b", "B.md", "B", hash_of(2), "/v", clock);
  index.mark_taken_back("todo:b");  // its hash is the file's as found
  const fs::path log = tmp.path() / kWrittenHashesFile;
  {
    WrittenHashes written(log);
    written.add(hash_of(1));
    written.flush();
    written.prune(index);  // short: as it is
  }
  EXPECT_EQ(read_file(log), hash_of(1) + "\n");
  {
    WrittenHashes written(log);
    for (int i = 0; i < 5000; ++i) written.add(hash_of(i % 3));
    written.flush();
    written.prune(index);
    EXPECT_TRUE(written.contains(hash_of(1)));
    EXPECT_FALSE(written.contains(hash_of(0)));
  }
  EXPECT_EQ(read_file(log), hash_of(1) + "\n");
}

}  // namespace
}  // namespace kavro::vault

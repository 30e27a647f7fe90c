// store/set_aside_test.cpp
// Names of set-aside copies: a further copy never replaces an earlier one,
// whatever is already in the folder, and the newest copy is found by its
// stamp and then its number within the second. The count of set-asides
// outlives the copies, and a set-aside that cannot be counted is not made.
#include "store/set_aside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "base/time_format.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::store {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// 2025-01-31T08:15:09Z.
const std::chrono::system_clock::time_point kAsideTime{std::chrono::seconds(1738311309)};

std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path()) : "<folder>";
  }
  return out;
}

TEST(SetAsideName, AFurtherCopyTakesTheNextNumberAndReplacesNothing) {
  const std::string now = "config.json.corrupt-" + format_local(kAsideTime, "%Y%m%d-%H%M%S");
  const std::string earlier =
      "config.json.corrupt-" + format_local(kAsideTime - std::chrono::seconds(1), "%Y%m%d-%H%M%S");
  const struct {
    const char* what;
    std::vector<std::string> present;  // files already there
    std::string copy;                  // the name the copy takes
  } cases[] = {
      {"the first copy", {}, now},
      {"a copy of an earlier second", {earlier, earlier + "-2"}, now},
      {"a second copy within the second", {now}, now + "-2"},
      {"a third", {now, now + "-2"}, now + "-3"},
      {"after the user removed the first", {now + "-2"}, now + "-3"},
      {"after the ninth", {now, now + "-9"}, now + "-10"},
      {"after a folder of the copy's name", {now + "/"}, now + "-2"},
      {"beside names the program does not make", {now + "-x", now + "-2.bak"}, now},
  };
  FakeClock clock(kAsideTime);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp.path() / "config.json";
    std::map<std::string, std::string> expected;
    for (const std::string& name : c.present) {
      if (name.ends_with("/")) {
        write_file(tmp.path() / name / "inside", "x");
        expected[name.substr(0, name.size() - 1)] = "<folder>";
      } else {
        write_file(tmp.path() / name, "copy " + name);
        expected[name] = "copy " + name;
      }
    }
    write_file(file, "damaged");
    Result<fs::path> copy = set_aside(file, clock);
    ASSERT_TRUE(copy.ok()) << copy.error();
    EXPECT_EQ(*copy, tmp.path() / c.copy);
    expected[c.copy] = "damaged";
    expected[".config.json.set-asides"] = format_local(kAsideTime, "%Y%m%d-%H%M%S") + "\n";
    EXPECT_EQ(folder_contents(tmp.path()), expected);
    EXPECT_EQ(defaults_since_set_aside(file), tmp.path() / c.copy);
  }
}

TEST(SetAsideName, TheNewestCopyIsFoundByStampThenNumber) {
  const std::string base = "config.json.corrupt-";
  const struct {
    std::vector<std::string> copies;
    std::string newest;
  } cases[] = {
      {{"20250131-081509"}, "20250131-081509"},
      {{"20250131-081509", "20250131-081509-2"}, "20250131-081509-2"},
      {{"20250131-081509-9", "20250131-081509-10", "20250131-081509"}, "20250131-081509-10"},
      {{"20250131-081509-3", "20250131-081510"}, "20250131-081510"},
      {{"20250131-081509", "zzz", "20250131-081509-x"}, "20250131-081509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newest);
    TempDir tmp;
    for (const std::string& name : c.copies) write_file(tmp.path() / (base + name), "x");
    EXPECT_EQ(defaults_since_set_aside(tmp.path() / "config.json"), tmp.path() / (base + c.newest));
    write_file(tmp.path() / "config.json", "{}");  // not in defaults while the file is there
    EXPECT_EQ(defaults_since_set_aside(tmp.path() / "config.json"), std::nullopt);
  }
}

// Every set-aside counts, also a second one within the same second and one
// after the user cleared the copies away (rm config.json.*); the count stays
// when they are gone.
TEST(SetAsideCount, EverySetAsideCountsAndTheCountOutlivesTheCopies) {
  TempDir tmp;
  FakeClock clock(kAsideTime);
  const fs::path file = tmp.path() / "config.json";
  EXPECT_EQ(set_aside_count(file).value(), 0u);
  const auto remove_copies = [&] {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("config.json.")) fs::remove(e.path());
    }
  };
  for (std::uint64_t n = 1; n <= 4; ++n) {
    write_file(file, "damaged");
    ASSERT_TRUE(set_aside(file, clock).ok());
    EXPECT_EQ(set_aside_count(file).value(), n);
    if (n % 2 == 0) remove_copies();
    EXPECT_EQ(set_aside_count(file).value(), n);
  }
  EXPECT_TRUE(set_aside_copies(file).empty());
  // Another file of the folder keeps a count of its own.
  EXPECT_EQ(set_aside_count(tmp.path() / "index.json").value(), 0u);
}

// A record a crash cut short still counts its last line, and the next
// set-aside adds one of its own.
TEST(SetAsideCount, ALineCutShortStillCounts) {
  TempDir tmp;
  FakeClock clock(kAsideTime);
  const fs::path file = tmp.path() / "index.json";
  const fs::path record = tmp.path() / ".index.json.set-asides";
  write_file(record, "20250131-081509\n2025013");
  EXPECT_EQ(set_aside_count(file).value(), 2u);
  write_file(file, "damaged");
  ASSERT_TRUE(set_aside(file, clock).ok());
  EXPECT_EQ(set_aside_count(file).value(), 3u);
  EXPECT_EQ(read_file(record),
            "20250131-081509\n2025013\n" + format_local(kAsideTime, "%Y%m%d-%H%M%S") + "\n");
}

// Where the set-aside cannot be counted (a folder, a link or a pipe at the
// record's name), nothing waits, the file stays in place, no copy is made, the link's target is not
// written, and the count does not read: the syncs then take the store for
// set aside.
TEST(SetAsideCount, ASetAsideThatCannotBeCountedIsNotMade) {
  const struct {
    const char* what;
    std::function<void(const fs::path& record, const fs::path& outside)> make;
  } cases[] = {
      {"a folder", [](const fs::path& record, const fs::path&) { write_file(record / "x", "x"); }},
      {"a link", [](const fs::path& record,
                    const fs::path& outside) { fs::create_symlink(outside, record); }},
      {"a pipe", [](const fs::path& record,
                    const fs::path&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
  };
  FakeClock clock(kAsideTime);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp.path() / "store" / "index.json";
    const fs::path outside = tmp.path() / "outside";
    write_file(outside, "not the program's");
    write_file(file, "damaged");
    c.make(file.parent_path() / ".index.json.set-asides", outside);
    Result<fs::path> copy = set_aside(file, clock);
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(read_file(file), "damaged");
    EXPECT_TRUE(set_aside_copies(file).empty());
    EXPECT_EQ(read_file(outside), "not the program's");
    EXPECT_FALSE(set_aside_count(file).ok());
  }
}

}  // namespace
}  // namespace kavro::store

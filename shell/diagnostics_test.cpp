// shell/diagnostics_test.cpp
// The diagnostics report folder: report.md, attachments copied only from the
// staging folder under accepted names, logs with the home folder masked, and
// a folder of its own for every report, also within one second.
#include "shell/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/headless_dispatch_test_fixture.h"
#include "shell/log_capture_test_support.h"
#include "testing/fake_clock.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// The fake clock's fixed wall time: each ReportTest report lands in "report-1741338303" unless the
// clock is moved.
constexpr int64_t kNow = 1741338303;  // 2025-03-07T09:05:03Z

// Gives a folder's entry names sorted, so comparisons do not depend on directory order. It gives
// an empty list when the folder is missing, because the error ends the loop.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The accessors mirror where AppPaths::under(temp_) is expected to put the application data
// ("data"), the staging folder and the log folder under it.
class ReportTest : public ::testing::Test {
 protected:
  fs::path data() const { return temp_ / "data"; }
  fs::path staging() const { return data() / "inspirations" / "staging"; }
  fs::path logs() const { return data() / "logs"; }
  fs::path report_dir(const std::string& name = "report-1741338303") const {
    return data() / "reports" / name;
  }
  // By default the home is a fixed path, so log masking is exercised. Passing nullopt turns
  // masking off.
  Result<OrderedJson> prepare(const ReportRequest& request,
                              std::optional<std::string> home = "/home/alice") {
    return diagnostics_prepare_report(AppPaths::under(temp_.path()), clock_, home, request);
  }

  TempDir temp_;
  kavro::testing::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
};

// Only the bytes and the two reserved names are checked. "..." passes, "Report.md" passes because
// the reserved-name comparison is case-sensitive, and the accented name fails on its non-ASCII
// bytes.
TEST(ReportNames, AttachmentNamesAreShortPlainAndNotTheReportsOwn) {
  const std::string longest(128, 'a');
  const std::vector<std::pair<std::string, bool>> names = {
      {"3f2a9c.png", true},      {"Screen_Shot-2.JPG", true}, {"...", true},
      {longest, true},           {longest + "a", false},      {"", false},
      {"with space.png", false}, {"caf\u00E9.png", false},    {"a/b.png", false},
      {"a\\b.png", false},       {"report.md", false},        {"logs", false},
      {"Report.md", true},
  };
  for (const auto& [name, accepted] : names) {
    EXPECT_EQ(is_accepted_attachment_name(name), accepted) << name;
  }
}

// A trailing slash or a trailing "." does not change the answer, while a trailing ".." gives
// nothing.
TEST(ReportNames, OnlyTheFinalComponentCounts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {"/home/alice/.local/share/x/inspirations/staging/3f.png", "3f.png"},
      {"3f.png", "3f.png"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& [path, name] : paths) EXPECT_EQ(final_component(path), name) << path;
}

TEST(ReportNames, TheHomeFolderIsMaskedAsPlainText) {
  const std::optional<std::string> home = "/home/al";
  EXPECT_EQ(mask_home("open /home/al/Music/a.m4a", home), "open ~/Music/a.m4a");
  // A sibling folder whose name starts with the home path is masked too, because the match is a
  // plain substring.
  EXPECT_EQ(mask_home("sibling /home/alice/x", home), "sibling ~ice/x");
  EXPECT_EQ(mask_home("/home/al and /home/al", home), "~ and ~");
  // A trailing slash on the home folder is ignored, and the root folder masks nothing.
  EXPECT_EQ(mask_home("/home/al/x", std::string("/home/al/")), "~/x");
  EXPECT_EQ(mask_home("/etc/hosts", std::string("/")), "/etc/hosts");
  EXPECT_EQ(mask_home("/home/al/x", std::nullopt), "/home/al/x");
}

TEST_F(ReportTest, AReportWithoutAttachmentsOrLogsHoldsOnlyItsText) {
  Result<OrderedJson> answer = prepare({"# Problem\n\nIt broke.", {}, false});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(Json(*answer), (Json{{"dir", report_dir().string()}}));
  EXPECT_EQ(names_in(report_dir()), (std::vector<std::string>{"report.md"}));
  EXPECT_EQ(read_file(report_dir() / "report.md"), "# Problem\n\nIt broke.");
  // The staging folder exists afterwards even though nothing was attached.
  EXPECT_TRUE(fs::is_directory(staging()));  // made even without attachments
}

TEST_F(ReportTest, AttachmentsComeOnlyFromTheStagingFolder) {
  write_file(staging() / "3f2a.png", "PNG-1");
  // A name of exactly 128 bytes, the largest accepted.
  write_file(staging() / std::string(128, 'b'), "PNG-2");
  const std::vector<std::string> attachments = {
      (staging() / "3f2a.png").string(),  // a staged image's full path: copied by its name
      std::string(128, 'b'),              // exactly 128 accepted bytes
  };
  Result<OrderedJson> answer = prepare({"text", attachments, false});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(names_in(report_dir()),
            (std::vector<std::string>{"3f2a.png", std::string(128, 'b'), "report.md"}));
  EXPECT_EQ(read_file(report_dir() / "3f2a.png"), "PNG-1");
  EXPECT_EQ(read_file(report_dir() / std::string(128, 'b')), "PNG-2");
  EXPECT_EQ(read_file(report_dir() / "report.md"), "text");
}

// An attachment that cannot go with the report is refused by name before
// anything is written, never dropped while the report answers success.
TEST_F(ReportTest, AnAttachmentThatCannotGoWithTheReportIsRefusedByName) {
  write_file(staging() / "3f2a.png", "PNG-1");
  // A staged file shares its name with a file in another folder. This shows that a path outside
  // staging is refused rather than quietly standing for the staged file.
  write_file(staging() / "other.png", "staged, of the same name as the file elsewhere");
  write_file(staging() / "report.md", "staged text that must not replace the report");
  write_file(temp_ / "elsewhere" / "other.png", "not staged");
  write_file(temp_ / "secret.txt", "outside");
  // A link inside staging that points out of it, and a folder with an image's name, must both be
  // refused as not regular files.
  fs::create_symlink(temp_ / "secret.txt", staging() / "link.png");
  fs::create_directories(staging() / "folder.png");
  const std::string elsewhere = (temp_ / "elsewhere" / "other.png").string();
  struct Case {
    std::string entry;
    std::string why;
  };
  const std::vector<Case> cases = {
      {elsewhere, "only images staged for the report can be attached"},
      {(staging() / "gone.png").string(), "no staged image of that name"},
      {"gone.png", "no staged image of that name"},
      {std::string(129, 'b'), "not the name of a staged image"},
      {"../secret.txt", "only images staged for the report can be attached"},
      {"with space.png", "not the name of a staged image"},
      {"caf\u00E9.png", "not the name of a staged image"},
      {"", "not the name of a staged image"},
      {"a/..", "not the name of a staged image"},
      {"report.md", "not the name of a staged image"},
      {"logs", "not the name of a staged image"},
      {"link.png", "not a regular file"},  // a link out of the staging folder
      {"folder.png", "not a regular file"},
  };
  for (const Case& c : cases) {
    // Each bad entry comes after a valid one, with logs asked for. A refusal late in the list
    // still stops the report before anything is written.
    Result<OrderedJson> answer = prepare({"text", {"3f2a.png", c.entry}, true});
    ASSERT_FALSE(answer.ok()) << c.entry;
    EXPECT_EQ(answer.error(), "attachment " + c.entry + ": " + c.why);
    // No reports folder exists at all, because the folder is claimed only after every attachment
    // has been checked.
    EXPECT_FALSE(fs::exists(data() / "reports")) << c.entry;  // nothing half made
  }
}

TEST_F(ReportTest, LogsAreCopiedWholeWithTheHomeFolderMasked) {
  // The second line's path continues past the home folder's name, which shows that substring
  // masking also hits a longer sibling name.
  write_file(logs() / "kavro-2025-03-07.log",
             "[INFO] opened /home/alice/Music/a.m4a\n[INFO] sibling /home/alicex/b\n");
  write_file(logs() / "KAVRO-2025-03-06.LOG", std::string("bad \xC3\x28 byte\n"));
  write_file(logs() / "other.txt", "not a log");
  // The expected list below shows that other.txt and the folder with a log's name are not copied,
  // while the upper-case ".LOG" name is.
  fs::create_directories(logs() / "kavro-folder.log");
  const std::string big(100000, 'z');  // no budget applies here
  write_file(logs() / "kavro-big.log", big);
  Result<OrderedJson> answer = prepare({"text", {}, true});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(
      names_in(report_dir() / "logs"),
      (std::vector<std::string>{"KAVRO-2025-03-06.LOG", "kavro-2025-03-07.log", "kavro-big.log"}));
  EXPECT_EQ(read_file(report_dir() / "logs" / "kavro-2025-03-07.log"),
            "[INFO] opened ~/Music/a.m4a\n[INFO] sibling ~x/b\n");
  // The invalid byte pair comes out as U+FFFD followed by "(", so the copy is always valid UTF-8.
  EXPECT_EQ(read_file(report_dir() / "logs" / "KAVRO-2025-03-06.LOG"), "bad \uFFFD( byte\n");
  EXPECT_EQ(read_file(report_dir() / "logs" / "kavro-big.log"), big);
  // The originals are untouched.
  EXPECT_NE(read_file(logs() / "kavro-2025-03-07.log").find("/home/alice"), std::string::npos);
}

TEST_F(ReportTest, WithLogsButNoLogFilesTheLogsFolderIsEmpty) {
  // The log folder was never made here, yet the report still gets an empty "logs" folder. The
  // empty Markdown becomes an empty report.md.
  ASSERT_TRUE(prepare({"", {}, true}).ok());
  EXPECT_EQ(names_in(report_dir()), (std::vector<std::string>{"logs", "report.md"}));
  EXPECT_TRUE(names_in(report_dir() / "logs").empty());
  EXPECT_EQ(read_file(report_dir() / "report.md"), "");
}

TEST_F(ReportTest, TwoReportsInOneSecondEachKeepTheirOwnFolder) {
  write_file(staging() / "first.png", "1");
  write_file(staging() / "second.png", "2");
  // Three reports in one second take the base name, then "-2", then "-3". Each holds only its own
  // text and attachments, and only the second has logs.
  Result<OrderedJson> first = prepare({"first report", {"first.png"}, false});
  Result<OrderedJson> second = prepare({"second report", {"second.png"}, true});
  Result<OrderedJson> third = prepare({"third report", {}, false});
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ((*first)["dir"], report_dir().string());
  EXPECT_EQ((*second)["dir"], report_dir("report-1741338303-2").string());
  EXPECT_EQ((*third)["dir"], report_dir("report-1741338303-3").string());
  EXPECT_EQ(read_file(report_dir() / "report.md"), "first report");
  EXPECT_EQ(names_in(report_dir()), (std::vector<std::string>{"first.png", "report.md"}));
  EXPECT_EQ(read_file(report_dir("report-1741338303-2") / "report.md"), "second report");
  EXPECT_EQ(names_in(report_dir("report-1741338303-2")),
            (std::vector<std::string>{"logs", "report.md", "second.png"}));

  // The next second starts a new base name without a suffix.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(Json(prepare({"next second", {}, false}).value())["dir"],
            report_dir("report-1741338304").string());
}

TEST_F(ReportTest, AClockBeforeTheEpochWritesReportZero) {
  // A wall time of -5 s is clamped to 0.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  ASSERT_EQ(Json(prepare({"x", {}, false}).value())["dir"], report_dir("report-0").string());
}

TEST_F(ReportTest, FoldersThatCannotBeMadeAreReported) {
  // With no application-data folder known, that error text passes through unprefixed, as "unknown
  // path".
  const AppPaths nowhere(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(diagnostics_prepare_report(nowhere, clock_, std::nullopt, {"x", {}, false}).error(),
            "unknown path");

  // A file where `reports` should be makes mkdir fail with ENOTDIR, reported with the "create
  // report dir" prefix.
  write_file(data() / "reports", "a file in the way");
  EXPECT_EQ(prepare({"x", {}, false}).error(), "create report dir: Not a directory (os error 20)");
  fs::remove(data() / "reports");

  fs::remove_all(data() / "inspirations");
  // A file in place of the staging folder's parent fails first, with the bare OS text, since
  // staging is made before any report folder is claimed.
  write_file(data() / "inspirations", "a file in the way");
  EXPECT_EQ(prepare({"x", {}, false}).error(), "Not a directory (os error 20)");
  // The attachments are looked at first: no report was begun.
  EXPECT_FALSE(fs::exists(report_dir()));
}

// Runs the same work through the command dispatcher, with its argument checks in front.
class ReportCommandTest : public test::HeadlessDispatchTest {};

TEST_F(ReportCommandTest, TheCommandAnswersTheFolderAndChecksItsArguments) {
  Result<Json> answer =
      command("diagnostics_prepare_report",
              {{"markdown", "m"}, {"attachments", Json::array()}, {"includeLogs", false}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The command answers exactly one key, "dir", and that folder lies under the test's reports
  // folder.
  ASSERT_EQ(answer->size(), 1u);
  const std::string dir = (*answer)["dir"];
  EXPECT_EQ(dir.rfind((temp_ / "data" / "reports" / "report-").string(), 0), 0u) << dir;
  EXPECT_EQ(read_file(fs::path(dir) / "report.md"), "m");
  // Leaving out includeLogs is refused by the dispatcher's argument check, naming the missing key.
  EXPECT_EQ(
      command("diagnostics_prepare_report", {{"markdown", "m"}, {"attachments", Json::array()}})
          .error(),
      "invalid args `includeLogs` for command `diagnostics_prepare_report`: command "
      "diagnostics_prepare_report missing required key includeLogs");
}

}  // namespace
}  // namespace kavro::shell

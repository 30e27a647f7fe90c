// models/runtime_archive_test.cpp
#include "models/runtime_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "base/hashing.h"
#include "models/download_test_fixture.h"
#include "testing/require_tools.h"

namespace kavro::models::test {
namespace {
namespace fs = std::filesystem;
using kavro::testing::CannedResponse;
using kavro::testing::read_file;
using kavro::testing::write_file;

// Sets PATH for one test and puts the old value back.
class PathFor {
 public:
  // Copies the current PATH only when one is set; otherwise old_ keeps its default, so the
  // destructor always has a value to put back.
  explicit PathFor(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Restores with overwrite, so a PATH that was unset before the test comes back as
  // "/usr/bin:/bin" rather than unset.
  ~PathFor() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_ = "/usr/bin:/bin";
};

class RuntimeArchiveTest : public DownloadTest {
 protected:
  void SetUp() override {
    // tar and gzip are needed both to build the test archives here and by install_runtime_archive,
    // which runs tar with -z.
    KAVRO_REQUIRE_PROGRAMS("tar", "gzip");
    // Only the archive tools on the search path: this machine's ffmpeg (or
    // a whisper-cli) would count as the runtime.
    const fs::path tools = tmp_ / "tools";
    fs::create_directories(tools);
    // The links are made while the real PATH is still in force, because find_in_search_path is
    // given the current PATH; afterwards the search path holds these two tools and nothing else.
    for (const char* name : {"tar", "gzip"}) {
      Result<fs::path> found = find_in_search_path(name, std::getenv("PATH"));
      ASSERT_TRUE(found.ok()) << name;
      fs::create_symlink(*found, tools / name);
    }
    // Held in an optional so PathFor is built only once the tools exist; its destructor restores
    // PATH when the fixture goes away.
    path_.emplace(tools.string());
  }
  std::optional<PathFor> path_;

  // A gzip tar archive of tiny programs (all four unless one is left out).
  // Made once per content: tar stamps the files' times, so a second archive of
  // the same programs can differ in its bytes and its digest.
  const std::string& make_archive(const std::string& leave_out = "") {
    // try_emplace inserts an empty entry only when the key is new, and `fresh` tells whether to
    // build it; "" is the key for the complete archive.
    auto [it, fresh] = archives_.try_emplace(leave_out);
    if (fresh) it->second = build_archive(leave_out);
    return it->second;
  }
  std::string build_archive(const std::string& leave_out) {
    // Each variant gets its own folder and archive file, for example "programsffprobe.tar.gz" when
    // ffprobe is left out.
    fs::path folder = tmp_ / ("programs" + leave_out);
    // With -C and bare names, every program is stored at the archive's top level, which is where
    // check_unpacked looks for them.
    std::vector<std::string> argv = {"tar", "czf", (folder.string() + ".tar.gz"), "-C",
                                     folder.string()};
    for (const std::string& name : stt::required_runtime_names()) {
      if (name == leave_out) continue;
      write_file(folder / name, "#!/bin/sh\necho " + name + "\n");
      ::chmod((folder / name).c_str(), 0600);
      argv.push_back(name);
    }
    ProcessOptions tar;
    tar.argv = argv;
    Result<ProcessOutput> out = run_process(tar);
    // EXPECT rather than ASSERT because this function returns a value; on failure the bytes read
    // below are not a usable archive.
    EXPECT_TRUE(out.ok() && out->status.success());
    return read_file(folder.string() + ".tar.gz");
  }
  std::map<std::string, std::string> archives_;
  // The four request paths in the order the download tries them; sources 3 and 4 put the full
  // server address of the "/gh/" path after their own prefix.
  std::string source(int n) const {
    const std::string tail = "kavro-ai/kavro-desktop/releases/download/" +
                             stt::runtime_version_key() + "/" + runtime_archive_name();
    switch (n) {
      case 1:
        return "/upd/updates/" + stt::runtime_version_key() + "/" + runtime_archive_name();
      case 2:
        return "/gh/" + tail;
      case 3:
        return "/p1/" + server_->url("/gh/") + tail;  // the whole code-host address
      default:
        return "/p2/" + server_->url("/gh/") + tail;
    }
  }
  void serve(const std::string& archive, int from = 1) {
    // Same key that ensure_runtime_available looks up, "runtime/<version>/<platform>", so the
    // pinned digest always matches the served bytes.
    digests_["runtime/" + stt::runtime_version_key() + "/" + runtime_platform_dir()] =
        sha256_hex(archive);
    // Only source `from` is routed; FallsBackThroughTheSourcesInOrder relies on the earlier
    // sources failing.
    server_->route(source(from), CannedResponse{.body = archive});
  }
  Status ensure() { return ensure_runtime_available(services(), "whisper", "small-q5_1"); }
  // A prefix test (rfind at 0) finds staging folders; ".part" may appear anywhere in the name. The
  // iterator throws if "stt-runtimes" is absent, and every test that calls this first runs
  // ensure() far enough to create the downloads folder.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(data() / "stt-runtimes")) {
      const std::string name = e.path().filename().string();
      if (name.find(".part") != std::string::npos || name.rfind(".staging-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(RuntimeArchiveTest, InstallsTheVerifiedArchive) {
  serve(make_archive());
  Status done = ensure();
  ASSERT_TRUE(done.ok()) << done.message();
  for (const std::string& name : stt::required_runtime_names()) {
    struct stat st {};
    ASSERT_EQ(::stat((runtime() / name).c_str(), &st), 0) << name;
    // The mask keeps the permission bits and drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  EXPECT_TRUE(leftovers().empty());
  std::vector<std::string> p = phases();
  // Any number of download progress events may come between the first and the last two phases.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.front(), "runtime_downloading");
  EXPECT_EQ(p[p.size() - 2], "runtime_verifying");
  EXPECT_EQ(p.back(), "runtime_installing");
  // The last event is "runtime_installing", which ensure_runtime_available always sends with 100.
  EXPECT_EQ(events().back()["percent"], 100);
  EXPECT_EQ(events().front()["modelId"], "small-q5_1");
  // Complete now: the next call sends nothing and asks nothing.
  const size_t requests = server_->requests().size();
  const size_t sent = events().size();
  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_EQ(events().size(), sent);
}

TEST_F(RuntimeArchiveTest, RefusesBadArchivesAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"without ffprobe", make_archive("ffprobe"), "离线转写组件不完整（缺少必要程序）"},
      {"corrupt gzip", "\x1f\x8b not really gzip", "离线转写组件解压失败"},
  };
  for (const Case& c : cases) {
    // Pins each case's own digest, so the checksum passes and the failure comes from the later
    // steps.
    serve(c.archive);
    EXPECT_EQ(ensure().message(), c.error) << c.name;
    // The runtime folder is only ever made by the final rename, and each failure path removes the
    // staging folder.
    EXPECT_FALSE(fs::exists(runtime())) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // A digest that does not match is refused before unpacking.
  serve(make_archive());
  // Overwrites the pin serve() just set. make_archive() returns the cached bytes, so the "actual"
  // digest below is the one of the served archive.
  digests_["runtime/" + stt::runtime_version_key() + "/" + runtime_platform_dir()] =
      sha256_hex("other");
  EXPECT_EQ(ensure().message(), "离线转写组件校验失败：期望 " + sha256_hex("other") + "，实际 " +
                                    sha256_hex(make_archive()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RuntimeArchiveTest, ThisMachinesProgramsAreTheRuntimeAndNothingIsDownloadedWithoutAPin) {
  // The archive is reachable but no digest is pinned (serve is not called), so any download would
  // show up as a request.
  server_->route(source(1), CannedResponse{.body = make_archive()});
  const fs::path bin = tmp_ / "bin";
  PathFor path(bin.string());
  auto put = [&](const char* name) {
    write_file(bin / name, "#!/bin/sh\n");
    // Owner read, write and execute, so the search for the programs finds them.
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // No pinned digest and no whisper.cpp: the clear text, no request.
  EXPECT_EQ(ensure().message(), kWhisperCliMissing);
  // The "editor" provider needs only ffmpeg and ffprobe, so its text is kFfmpegMissing.
  EXPECT_EQ(ensure_runtime_available(services(), "editor", "ffmpeg").message(), kFfmpegMissing);
  put("ffmpeg");
  put("ffprobe");
  // The audio editor needs only the audio tools.
  EXPECT_TRUE(ensure_runtime_available(services(), "editor", "ffmpeg").ok());
  EXPECT_EQ(ensure().message(), kWhisperCliMissing);
  put("whisper-cli");
  EXPECT_TRUE(ensure().ok());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(RuntimeArchiveTest, LinksDevicesAndAbsoluteMembersAreRefused) {
  // A file of the user's outside the application data, owner-only.
  const fs::path victim = tmp_ / "victim" / "secret.txt";
  write_file(victim, "private");
  ::chmod(victim.c_str(), 0600);
  // Writes the four programs, lets `lay` alter the folder, then archives exactly the names in
  // `extra_args`.
  auto archive_of = [&](const std::string& label, const std::function<void(const fs::path&)>& lay,
                        std::vector<std::string> extra_args) {
    const fs::path folder = tmp_ / ("evil-" + label);
    fs::create_directories(folder);
    for (const std::string& name : stt::required_runtime_names()) {
      write_file(folder / name, "#!/bin/sh\n");
    }
    lay(folder);
    ProcessOptions tar;
    tar.argv = {"tar", "czf", folder.string() + ".tar.gz", "-C", folder.string()};
    tar.argv.insert(tar.argv.end(), extra_args.begin(), extra_args.end());
    Result<ProcessOutput> out = run_process(tar);
    EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->stderr_text : out.error());
    return read_file(folder.string() + ".tar.gz");
  };
  const std::string unsafe = "离线转写组件包含不安全的条目（链接、设备或绝对路径），已拒绝安装";
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"whisper links out of the folder", archive_of("link",
                                                     [&](const fs::path& f) {
                                                       fs::remove(f / "whisper");
                                                       fs::create_symlink(victim, f / "whisper");
                                                     },
                                                     {"whisper", "vibeasr", "ffmpeg", "ffprobe"})},
      {"an extra link beside the programs",
       archive_of("extra", [&](const fs::path& f) { fs::create_symlink(victim, f / "extra"); },
                  {"whisper", "vibeasr", "ffmpeg", "ffprobe", "extra"})},
      {"an absolute member",
       archive_of("absolute", [](const fs::path&) {},
                  {"whisper", "vibeasr", "ffmpeg", "ffprobe", "-P", victim.string()})},
      {"a hard link",
       archive_of("hard",
                  [&](const fs::path& f) { fs::create_hard_link(f / "ffmpeg", f / "again"); },
                  {"whisper", "vibeasr", "ffmpeg", "ffprobe", "again"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.archive);
    EXPECT_EQ(ensure().message(), unsafe);
    EXPECT_FALSE(fs::exists(runtime()));
    EXPECT_TRUE(leftovers().empty());
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(victim), "private");
  }
}

TEST_F(RuntimeArchiveTest, FallsBackThroughTheSourcesInOrder) {
  serve(make_archive(), 4);
  ASSERT_TRUE(ensure().ok());
  // gets() lists the GET requests in order: the first three fail and the fourth serves the
  // archive.
  EXPECT_EQ(gets(), (std::vector<std::string>{source(1), source(2), source(3), source(4)}));
  EXPECT_TRUE(fs::exists(runtime() / "whisper"));
}

TEST_F(RuntimeArchiveTest, AllSourcesFailingNamesTheLast) {
  serve(make_archive(), 4);
  // Replaces the route serve() set, so no source succeeds.
  server_->route(source(4), CannedResponse{.status = 503});
  DownloadServices s = services();
  s.tries = 1;
  Status failed = ensure_runtime_available(s, "editor", "ffmpeg");
  // No source is left to try: the answer says so, with the last one's cause.
  EXPECT_EQ(failed.message().rfind(
                "所有下载源均失败，最后尝试的 " + server_->url(source(4)) + "：HTTP status 503", 0),
            0u)
      << failed.message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RuntimeArchiveTest, ConcurrentCallersDownloadOnce) {
  serve(make_archive());
  DownloadServices s = services();
  Status a, b;
  // Different providers, same runtime: the second caller to take the install lock finds the
  // runtime complete and returns without a download.
  std::thread one([&] { a = ensure_runtime_available(s, "editor", "ffmpeg"); });
  std::thread two([&] { b = ensure_runtime_available(s, "whisper", "small-q5_1"); });
  one.join();
  two.join();
  EXPECT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(server_->hits(source(1)), 2u);  // one HEAD probe and one GET
}

}  // namespace
}  // namespace kavro::models::test

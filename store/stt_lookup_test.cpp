// store/stt_lookup_test.cpp
#include "store/stt_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "manifest/app_config.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kavro::stt {
namespace {
namespace fs = std::filesystem;
using kavro::testing::TempDir;
using kavro::testing::write_file;

using kavro::testing::ScopedEnv;

class SttLookupTest : public ::testing::Test {
 protected:
  fs::path resources() const { return tmp_.path() / "resources"; }
  fs::path runtime(const std::string& key = runtime_version_key()) const {
    return tmp_.path() / "data" / "stt-runtimes" / key / runtime_platform_dir();
  }
  static void put_program(const fs::path& folder, const std::string& name,
                          const std::string& bytes = "#!/bin/sh\nexit 0\n") {
    write_file(folder / name, bytes);
    fs::permissions(folder / name, fs::perms::owner_all);
  }
  static void fill_runtime(const fs::path& folder) {
    for (const std::string& name : required_runtime_names()) put_program(folder, name);
  }
  std::string lookup_error(const std::string& name) const {
    Result<fs::path> r = sidecar_path(app_, name);
    return r.ok() ? "found " + r->string() : r.error();
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  // $PATH holds only an empty folder unless a test says otherwise.
  ScopedEnv path_{"PATH", (tmp_.path() / "empty-bin").string()};
};

TEST_F(SttLookupTest, RequiredNamesAndVersionKey) {
  EXPECT_EQ(required_runtime_names(),
            (std::vector<std::string>{"whisper", "vibeasr", "ffmpeg", "ffprobe"}));
  EXPECT_EQ(runtime_version_key(), std::string("v") + manifest::kVersion);
  EXPECT_EQ(runtime_version_key(), "v1.1.13");
}

TEST_F(SttLookupTest, RuntimeDirNamesTheVersionFolderAndCreatesNothing) {
  Result<fs::path> dir = runtime_dir(app_, "v1.1.13");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp_.path() / "data" / "stt-runtimes" / "v1.1.13" / runtime_platform_dir());
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
}

TEST_F(SttLookupTest, UnknownAppDataFailsTheRuntimeStep) {
  AppPaths no_data(std::nullopt, resources(), std::nullopt);
  EXPECT_EQ(runtime_dir(no_data, "v1.1.13").error(), "unknown path");
  // A runtime in the working folder is never taken for it.
  fs::path before = fs::current_path();
  fill_runtime(tmp_.path() / "cwd");
  fs::current_path(tmp_.path() / "cwd");
  Result<fs::path> r = sidecar_path(no_data, "whisper");
  fs::current_path(before);
  EXPECT_EQ(r.error(), kRuntimeMissingMessage);
  EXPECT_FALSE(binaries_present(""));
}

TEST_F(SttLookupTest, ResourceFolderWinsEvenWithoutARuntime) {
  put_program(resources(), "sonotap");
  Result<fs::path> r = sidecar_path(app_, "sonotap");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, resources() / "sonotap");

  fill_runtime(runtime());
  put_program(resources(), "ffmpeg");
  EXPECT_EQ(*sidecar_path(app_, "ffmpeg"), resources() / "ffmpeg");
  // Anything that exists there counts, a folder included.
  fs::create_directories(resources() / "whisper");
  EXPECT_EQ(*sidecar_path(app_, "whisper"), resources() / "whisper");
}

TEST_F(SttLookupTest, CompleteRuntimeServesItsProgramsOnly) {
  fs::create_directories(resources());
  fill_runtime(runtime());
  EXPECT_EQ(lookup_error("sonotap"), kRuntimeMissingMessage);
  EXPECT_EQ(sidecar_path(app_, "sonotap").status().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(*sidecar_path(app_, "ffmpeg"), runtime() / "ffmpeg");
  EXPECT_TRUE(binaries_present(runtime()));
  EXPECT_TRUE(runtime_is_complete(runtime()));
}

TEST_F(SttLookupTest, IncompleteRuntimesServeNothing) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& runtime);
  } cases[] = {
      {"ffprobe empty", [](const fs::path& rt) { write_file(rt / "ffprobe", ""); }},
      {"vibeasr a folder",
       [](const fs::path& rt) {
         fs::remove(rt / "vibeasr");
         fs::create_directories(rt / "vibeasr");
       }},
      {"whisper missing", [](const fs::path& rt) { fs::remove(rt / "whisper"); }},
      {"ffmpeg a dangling link",
       [](const fs::path& rt) {
         fs::remove(rt / "ffmpeg");
         fs::create_symlink(rt / "nowhere", rt / "ffmpeg");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime());
    fill_runtime(runtime());
    c.spoil(runtime());
    EXPECT_FALSE(binaries_present(runtime()));
    EXPECT_FALSE(runtime_is_complete(runtime()));
    for (const std::string& name : required_runtime_names()) {
      EXPECT_EQ(lookup_error(name), kRuntimeMissingMessage) << name;
    }
  }
}

TEST_F(SttLookupTest, LinkToANonEmptyFileCountsAsPresent) {
  fill_runtime(runtime());
  put_program(tmp_.path() / "real", "vibeasr");
  fs::remove(runtime() / "vibeasr");
  fs::create_symlink(tmp_.path() / "real" / "vibeasr", runtime() / "vibeasr");
  EXPECT_TRUE(binaries_present(runtime()));
  EXPECT_EQ(*sidecar_path(app_, "vibeasr"), runtime() / "vibeasr");
}

TEST_F(SttLookupTest, RuntimeOfAnotherVersionIsIgnored) {
  fill_runtime(runtime("v1.1.12"));
  EXPECT_EQ(lookup_error("ffmpeg"), kRuntimeMissingMessage);
  EXPECT_EQ(lookup_error("whisper"), kRuntimeMissingMessage);
}

TEST_F(SttLookupTest, SearchPathServesOnlyTheAudioToolAfterTheOtherPlaces) {
  fs::path bin = tmp_.path() / "bin";
  for (const char* name : {"ffmpeg", "ffprobe", "vibeasr", "sonotap"}) put_program(bin, name);
  put_program(tmp_.path() / "cwd", "ffmpeg");
  write_file(tmp_.path() / "plain" / "ffprobe", "not executable");
  fs::permissions(tmp_.path() / "plain" / "ffprobe", fs::perms::owner_read);
  // Empty and relative entries (the working folder) are skipped, and so is a
  // file that is not executable.
  ScopedEnv path("PATH", "::.:cwd:" + (tmp_.path() / "plain").string() + ":" + bin.string());
  fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  Result<fs::path> ffmpeg = sidecar_path(app_, "ffmpeg");
  Result<fs::path> ffprobe = sidecar_path(app_, "ffprobe");
  fs::current_path(before);
  ASSERT_TRUE(ffmpeg.ok()) << ffmpeg.error();
  EXPECT_EQ(*ffmpeg, bin / "ffmpeg");
  ASSERT_TRUE(ffprobe.ok()) << ffprobe.error();
  EXPECT_EQ(*ffprobe, bin / "ffprobe");
  EXPECT_EQ(lookup_error("vibeasr"), kRuntimeMissingMessage);
  EXPECT_EQ(lookup_error("sonotap"), kRuntimeMissingMessage);

  // The runtime comes first.
  fill_runtime(runtime());
  EXPECT_EQ(*sidecar_path(app_, "ffmpeg"), runtime() / "ffmpeg");
}

TEST_F(SttLookupTest, WhisperOnTheSearchPathIsWhisperCppsProgram) {
  fs::path older = tmp_.path() / "older";
  fs::path newer = tmp_.path() / "newer";
  put_program(older, "whisper");
  put_program(newer, "whisper-cli");
  put_program(tmp_.path() / "cwd", "whisper-cli");
  fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  {
    // whisper-cli anywhere on the path wins over whisper; the working
    // folder is never looked at.
    ScopedEnv path("PATH", "cwd:" + older.string() + ":" + newer.string());
    Result<fs::path> found = sidecar_path(app_, "whisper");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, newer / "whisper-cli");
  }
  {
    ScopedEnv path("PATH", "cwd:" + older.string());
    EXPECT_EQ(*sidecar_path(app_, "whisper"), older / "whisper");
  }
  fs::current_path(before);
  // The resource folder and a complete runtime come first.
  ScopedEnv path("PATH", newer.string());
  fill_runtime(runtime());
  EXPECT_EQ(*sidecar_path(app_, "whisper"), runtime() / "whisper");
  put_program(resources(), "whisper");
  EXPECT_EQ(*sidecar_path(app_, "whisper"), resources() / "whisper");
}

TEST_F(SttLookupTest, OnlyPlainNamesAreLookedUp) {
  put_program(resources(), "sonotap");
  put_program(tmp_.path() / "data", "secret");
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../data/secret",
                               (tmp_.path() / "data" / "secret").string(),
                               std::string("sonotap\0x", 9)};
  for (const std::string& name : names) {
    EXPECT_EQ(lookup_error(name), kRuntimeMissingMessage) << name;
  }
}

TEST_F(SttLookupTest, UnknownResourceFolderGoesOnToTheRuntime) {
  AppPaths no_resources(tmp_.path() / "data", std::nullopt, std::nullopt);
  fill_runtime(runtime());
  Result<fs::path> r = sidecar_path(no_resources, "whisper");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, runtime() / "whisper");
}

}  // namespace
}  // namespace kavro::stt

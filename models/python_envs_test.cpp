// models/python_envs_test.cpp
// Python environments made for real: Debian's interpreter creates the
// virtual environment and its pip installs wheels that the test builds,
// served by a loopback package index (PEP 503), through a hash lock.
#include "models/python_envs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/hashing.h"
#include "models/download_test_fixture.h"
#include "testing/require_tools.h"

namespace kavro::models::test {
namespace {
namespace fs = std::filesystem;
using kavro::testing::CannedResponse;
using kavro::testing::read_file;
using kavro::testing::RecordedRequest;
using kavro::testing::write_file;

// This is kSherpaCheck's failed text, compared whole to show that pip's output never reaches the
// caller's message.
constexpr char kPackageFailure[] = "安装 sherpa-onnx 失败（请检查网络，或手动安装到声纹虚拟环境）";

class PythonEnvTest : public DownloadTest {
 protected:
  // The test is skipped without python3.11. The memory writer captures the log so that pip's
  // hash-mismatch text can be found later.
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("python3.11");
    MemoryWriter::install();
    // The interpreters this test means come first on the search path.
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    // The bin folder is put in front of PATH, so these two names resolve to the system
    // interpreters first.
    fs::create_symlink("/usr/bin/python3.11", bin / "python3.11");
    fs::create_symlink("/usr/bin/python3", bin / "python3");
    set_env("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
    set_env("KAVRO_PIP_INDEX_URL", server_->url("/simple"));
    // A machine's own pip settings must change nothing.
    set_env("PIP_INDEX_URL", "http://127.0.0.1:1/simple");
    set_env("PIP_FIND_LINKS", (tmp_ / "nowhere").string());
    for (const char* name : {"sherpa-onnx", "imageio-ffmpeg"}) {
      // The index page answers 404 until a wheel is served for the name; after that it is a
      // one-link PEP 503 page whose #sha256 fragment hashes the bytes currently served.
      auto index = [this, name](const RecordedRequest&) {
        std::lock_guard lock(wheel_mu_);
        if (!wheels_.count(name)) return CannedResponse{.status = 404};
        const Wheel& w = wheels_[name];
        return CannedResponse{.headers = {{"Content-Type", "text/html"}},
                              .body = "<html><body><a href=\"" + server_->url("/files/" + w.file) +
                                      "#sha256=" + sha256_hex(w.bytes) + "\">" + w.file +
                                      "</a></body></html>"};
      };
      // The page is routed both with and without a trailing slash, so either form of request gets
      // it.
      server_->route(std::string("/simple/") + name + "/", index);
      server_->route(std::string("/simple/") + name, index);
      // The file name uses the module form, for example sherpa_onnx-1.0-py3-none-any.whl, matching
      // build_wheels. The bytes are read under the lock at request time, so a later serve()
      // changes what pip downloads.
      server_->route(std::string("/files/") + module_of(name) + "-1.0-py3-none-any.whl",
                     [this, name](const RecordedRequest&) {
                       std::lock_guard lock(wheel_mu_);
                       return CannedResponse{.body = wheels_[name].bytes};
                     });
    }
  }
  // Each recorded earlier value is written back, and a name that had none is unset.
  void TearDown() override {
    for (const auto& [name, value] : old_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    old_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  struct Wheel {
    std::string file;
    std::string bytes;
  };
  // Dashes become underscores: "imageio-ffmpeg" gives "imageio_ffmpeg", which serves as both the
  // module name and the wheel's file prefix.
  static std::string module_of(const std::string& dist) {
    std::string m = dist;
    for (char& c : m) c = c == '-' ? '_' : c;
    return m;
  }
  // One-module wheels (VALUE = `value`), built in one run of Debian's pip
  // with its setuptools and wheel.
  std::map<std::string, Wheel> build_wheels(const std::vector<std::string>& dists,
                                            const std::string& value) {
    // Each value gets its own output folder, because the "good" and "evil" builds produce the same
    // file names.
    const fs::path out = tmp_ / ("wheels-" + value);
    ProcessOptions pip;
    // The wheels are built offline, with the system's setuptools and wheel and without
    // dependencies, so the test needs no network.
    pip.argv = {"/usr/bin/python3",     "-m",        "pip",     "wheel", "--no-index",
                "--no-build-isolation", "--no-deps", "--quiet", "-w",    out.string()};
    for (const std::string& dist : dists) {
      const fs::path src = tmp_ / ("src-" + dist + "-" + value);
      write_file(src / "setup.py", "from setuptools import setup\nsetup(name='" + dist +
                                       "', version='1.0', py_modules=['" + module_of(dist) +
                                       "'])\n");
      write_file(src / (module_of(dist) + ".py"), "VALUE = '" + value + "'\n");
      pip.argv.push_back(src.string());
    }
    Result<ProcessOutput> built = run_process(pip);
    EXPECT_TRUE(built.ok() && built->status.success())
        << (built.ok() ? built->stderr_text : built.error());
    std::map<std::string, Wheel> wheels;
    for (const std::string& dist : dists) {
      const std::string file = module_of(dist) + "-1.0-py3-none-any.whl";
      wheels[dist] = {file, read_file(out / file)};
    }
    return wheels;
  }
  // Entries are replaced per distribution and the others are kept: serving an "evil" sherpa-onnx
  // leaves the good imageio-ffmpeg in place.
  void serve(const std::map<std::string, Wheel>& wheels) {
    std::lock_guard lock(wheel_mu_);
    for (const auto& [dist, wheel] : wheels) wheels_[dist] = wheel;
  }
  void write_lock(const std::string& text) {
    write_file(tmp_ / "resources" / "python-locks" / "sherpa-venv.txt", text);
  }
  // The line hashes whatever is served now, for example "sherpa-onnx==1.0 --hash=sha256:<hex>", so
  // it must be written before a swap.
  std::string lock_line(const std::string& name) {
    std::lock_guard lock(wheel_mu_);
    return name + "==1.0 --hash=sha256:" + sha256_hex(wheels_[name].bytes) + "\n";
  }
  // This is the managed path that managed_env_of recognises, so the marker check applies to it.
  fs::path env() const { return data() / "sherpa-venv"; }

  std::mutex wheel_mu_;  // guards wheels_ (read by the server's thread)
  std::map<std::string, Wheel> wheels_;
  std::vector<std::pair<std::string, std::optional<std::string>>> old_env_;
};

TEST_F(PythonEnvTest, SherpaEnvironmentHoldsOnlyHashLockedPackages) {
  const std::map<std::string, Wheel> good = build_wheels({"sherpa-onnx", "imageio-ffmpeg"}, "good");
  serve(good);
  // A lock line without a hash is refused by pip's hash mode.
  write_lock(lock_line("sherpa-onnx") + "imageio-ffmpeg==1.0\n");
  // The venv is created first, then pip fails on the unhashed line; the interpreter stays and no
  // marker is written.
  EXPECT_EQ(ensure_sherpa_venv(app_).status().message(), kPackageFailure);
  EXPECT_TRUE(fs::exists(env() / "bin" / "python"));
  EXPECT_FALSE(fs::exists(env() / kEnvCompleteMarker));

  // A rebuilt wheel with other content does not match the lock.
  write_lock(lock_line("sherpa-onnx") + lock_line("imageio-ffmpeg"));
  // The lock still holds the good hashes, while the index fragment matches the evil bytes; so pip
  // gets past the fragment check and fails against the lock.
  serve(build_wheels({"sherpa-onnx"}, "evil"));
  EXPECT_EQ(ensure_sherpa_venv(app_).status().message(), kPackageFailure);
  EXPECT_FALSE(fs::exists(env() / kEnvCompleteMarker));
  // pip's mismatch message reaches the log through the stderr tail.
  EXPECT_NE(MemoryWriter::logged().find("THESE PACKAGES DO NOT MATCH THE HASHES"),
            std::string::npos);

  // The next call tries again and, with the locked wheel served, succeeds.
  serve(good);
  // The environment exists without a marker, so only the install is retried, and this time against
  // matching wheels.
  Result<std::string> python = ensure_sherpa_venv(app_);
  ASSERT_TRUE(python.ok()) << python.error();
  EXPECT_EQ(*python, (env() / "bin" / "python").string());
  EXPECT_TRUE(fs::exists(env() / kEnvCompleteMarker));
  ProcessOptions check;
  check.argv = {*python, "-c", "import sherpa_onnx, imageio_ffmpeg; print(sherpa_onnx.VALUE)"};
  Result<ProcessOutput> out = run_process(check);
  ASSERT_TRUE(out.ok());
  // VALUE "good" shows that the locked wheel is the one installed.
  EXPECT_EQ(out->stdout_text, "good\n");
  // Only our index was asked; the environment's pip settings were ignored.
  for (const auto& r : server_->requests()) {
    EXPECT_TRUE(r.path.rfind("/simple/", 0) == 0 || r.path.rfind("/files/", 0) == 0) << r.path;
  }
  // Filled: the next call installs nothing.
  const size_t requests = server_->requests().size();
  // With the marker present and the probe passing, pip does not run, so the server sees no new
  // request.
  ASSERT_TRUE(ensure_sherpa_venv(app_).ok());
  EXPECT_EQ(server_->requests().size(), requests);
}

TEST_F(PythonEnvTest, SherpaEnvironmentWithoutALockTakesTheNamedPackagesFromTheIndex) {
  serve(build_wheels({"sherpa-onnx", "imageio-ffmpeg"}, "indexed"));
  // With no lock shipped, the named packages are installed without --require-hashes.
  ASSERT_FALSE(fs::exists(tmp_ / "resources" / "python-locks"));
  Result<std::string> python = ensure_sherpa_venv(app_);
  ASSERT_TRUE(python.ok()) << python.error();
  EXPECT_TRUE(fs::exists(env() / kEnvCompleteMarker));
  ProcessOptions check;
  check.argv = {*python, "-c", "import sherpa_onnx, imageio_ffmpeg; print(imageio_ffmpeg.VALUE)"};
  Result<ProcessOutput> out = run_process(check);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "indexed\n");
  // The two packages the engine names, from our index only.
  std::set<std::string> asked;
  for (const auto& r : server_->requests()) {
    EXPECT_TRUE(r.path.rfind("/simple/", 0) == 0 || r.path.rfind("/files/", 0) == 0) << r.path;
    if (r.path.rfind("/simple/", 0) == 0) asked.insert(r.path);
  }
  // Either form of the index path counts as asking for the package.
  EXPECT_TRUE(asked.count("/simple/sherpa-onnx/") || asked.count("/simple/sherpa-onnx"));
  EXPECT_TRUE(asked.count("/simple/imageio-ffmpeg/") || asked.count("/simple/imageio-ffmpeg"));
}

TEST_F(PythonEnvTest, BaseInterpreterProbeTakesTheFirstThatRuns) {
  // Stubs in probe order: 3.12 is broken, 3.11 answers.
  const fs::path bin = tmp_ / "stubs";
  // Only these stubs are on PATH: 3.12 exits 1, 3.11 answers, and python3.13 and python3 cannot be
  // launched.
  write_file(bin / "python3.12", "#!/bin/sh\nexit 1\n");
  write_file(bin / "python3.11", "#!/bin/sh\necho Python 3.11\n");
  fs::permissions(bin / "python3.12", fs::perms::owner_all);
  fs::permissions(bin / "python3.11", fs::perms::owner_all);
  set_env("PATH", bin.string());
  EXPECT_EQ(probe_base_python(), "python3.11");
  fs::remove(bin / "python3.11");
  // With 3.11 removed, no candidate runs, so the answer is "".
  EXPECT_EQ(probe_base_python(), "");
  set_env("KAVRO_WHISPERX_PYTHON", "/does/not/exist");
  // The override wins before any folder or interpreter is considered, even though the path does
  // not exist.
  EXPECT_EQ(*ensure_whisperx_venv(app_), "/does/not/exist");
}

}  // namespace
}  // namespace kavro::models::test

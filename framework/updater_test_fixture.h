// framework/updater_test_fixture.h
// Test helpers for the updater: key pairs and signatures made by the real
// minisign program, and update packages made by tar. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace kavro::framework::test {

namespace fs = std::filesystem;

inline bool run_ok(std::vector<std::string> argv, std::string* err = nullptr) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = std::chrono::seconds(60);
  Result<ProcessOutput> ran = run_process(options);
  if (err != nullptr) *err = ran.ok() ? ran->stderr_text : ran.error();
  return ran.ok() && ran->status.success();
}

// A minisign key pair in a folder of its own.
struct MinisignKeys {
  fs::path public_file;
  fs::path secret_file;
  // The updater setting's form: the base64 of the public-key file.
  std::string setting() const { return base64_encode(kavro::testing::read_file(public_file)); }
};

inline MinisignKeys make_keys(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKeys keys{dir / "key.pub", dir / "key.sec"};
  std::string err;
  EXPECT_TRUE(run_ok(
      {"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()},
      &err))
      << err;
  return keys;
}

// The signature file's text for `file` ("ED" form unless `legacy`).
inline std::string sign(const MinisignKeys& keys, const fs::path& file, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:1700000000") {
  const fs::path out = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", keys.secret_file.string(),
                                   "-m",       file.string(),  "-x", out.string(),
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  std::string err;
  EXPECT_TRUE(run_ok(argv, &err)) << err;
  return kavro::testing::read_file(out);
}

}  // namespace kavro::framework::test

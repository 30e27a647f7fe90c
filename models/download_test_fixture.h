// models/download_test_fixture.h
// A fixture for the download tests: the program's folders in a temporary
// folder, a loopback HTTP server standing in for every download source
// (hub /hub/, mirror /mirror/, other hub /alt, update server /upd, code host
// /gh/ and its API /api/, proxies /p1/ and /p2/), the digests a test supplies through a digest
// file (or takes out of the pinned table), the events the downloads send, and the
// model-download gate.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_writer.h"
#include "base/process.h"
#include "models/download_gate.h"
#include "models/download_services.h"
#include "store/stt_lookup.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kavro::models::test {

// Keeps every logged line; installed once per test process.
class MemoryWriter final : public logging::LogWriter {
 public:
  std::size_t write(std::string_view bytes) override {
    std::lock_guard lock(mu());
    text() += bytes;
    return bytes.size();
  }
  void flush() override {}
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void install() {
    static bool done = [] {
      std::vector<std::unique_ptr<logging::LogWriter>> outputs;
      outputs.push_back(std::make_unique<MemoryWriter>());
      static const SystemClock clock;
      return logging::install_logger(std::make_unique<logging::Logger>(std::move(outputs), clock))
          .ok();
    }();
    (void)done;
  }
  static std::string logged() {
    std::lock_guard lock(mu());
    return text();
  }
};

class FlagGate final : public ModelDownloadGate {
 public:
  bool try_begin() override { return !busy.exchange(true); }
  void end() override { busy = false; }
  std::atomic<bool> busy{false};
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    auto server = kavro::testing::HttpServer::start();
    EXPECT_TRUE(server.ok());
    server_ = std::move(server).value();
  }

  // The sources as the program reads them from its environment.
  ModelSources sources() {
    kavro::testing::write_file(tmp_ / "digests.json", Json(digests_).dump());
    std::map<std::string, std::string> env = {
        {"KAVRO_MODEL_HUB_URL", server_->url("/hub/")},
        {"KAVRO_MODEL_MIRROR_URL", server_->url("/mirror/")},
        {"KAVRO_MODEL_ALT_HUB_URL", server_->url("/alt")},
        {"KAVRO_UPDATE_BASE_URL", server_->url("/upd")},
        {"KAVRO_STT_CODE_HOST_URL", server_->url("/gh/")},
        {"KAVRO_STT_CODE_HOST_API_URL", server_->url("/api/")},
        {"KAVRO_STT_DOWNLOAD_PROXY_URLS", server_->url("/p1/") + "," + server_->url("/p2/")},
        {"KAVRO_STT_DIGESTS_FILE", (tmp_ / "digests.json").string()}};
    ModelSources sources =
        ModelSources::from_environment([env = std::move(env)](const char* name) -> const char* {
          auto it = env.find(name);
          return it == env.end() ? nullptr : it->second.c_str();
        });
    for (const std::string& key : unpinned_) {
      if (!digests_.contains(key)) sources.digests.erase(key);  // the file's own stays
    }
    return sources;
  }

  DownloadServices services() {
    DownloadServices s(
        app_,
        [this](std::string_view event, const OrderedJson& payload) {
          std::lock_guard lock(mu_);
          if (event == kDownloadProgressEvent) events_.push_back(Json(payload));
        },
        sources(), clock_, [this] { return region_; });
    s.transfer.proxy = "";
    s.probe.proxy = "";
    s.transfer.idle_timeout = std::chrono::seconds(5);
    return s;
  }

  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const Json& e : events()) out.push_back(e["phase"]);
    return out;
  }
  // Paths of the GET requests the server saw, in order.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      if (r.method == "GET") out.push_back(r.path);
    }
    return out;
  }

  std::filesystem::path data() const { return tmp_.path() / "data"; }
  std::filesystem::path runtime() const {
    return data() / "stt-runtimes" / stt::runtime_version_key() / runtime_platform_dir();
  }
  // The bytes of a small stand-in model file. Built by appending: gcc 12
  // takes `std::string(n, c) + "..."` in a constructor for an out-of-bounds
  // copy (-Warray-bounds), a known false positive.
  static std::string fake_model_bytes() {
    std::string bytes(64, 'w');
    bytes += "eights";
    return bytes;
  }
  void fill_runtime() {
    for (const std::string& name : stt::required_runtime_names()) {
      kavro::testing::write_file(runtime() / name, "#!/bin/sh\n");
    }
  }

  kavro::testing::TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  const SystemClock clock_;  // the downloads stamp with the real time
  std::unique_ptr<kavro::testing::HttpServer> server_;
  std::map<std::string, std::string> digests_;
  // Files whose pinned digest a test takes away, so that they stand for a file
  // the catalogue pins nothing for (as the VibeVoice files).
  std::set<std::string> unpinned_;
  std::string region_ = "global";
  FlagGate gate_;
  std::mutex mu_;  // guards events_
  std::vector<Json> events_;
};

}  // namespace kavro::models::test

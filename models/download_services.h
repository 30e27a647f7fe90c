// models/download_services.h
// What the downloads of models and of the offline runtime need from outside:
// the program's folders, the page's event sink, the download sources, the
// clock that paces progress events, the network region, and the limits of
// one transfer. Built by the composition root per call; tests shorten the
// limits and point the sources at loopback servers.
//
//   DownloadServices services(paths, emit, ModelSources::from_environment(), clock, region);
//   emit_download_progress(services, {"whisper", "small-q5_1", 0, 0, std::nullopt, "preparing"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "models/model_sources.h"

namespace kavro::models {

inline constexpr char kDownloadProgressEvent[] = "stt-download-progress";

// Sends one event to every page; must be callable from any thread.
using EmitFn = std::function<void(std::string_view event, const OrderedJson& payload)>;
// "cn" or "global"; may block on its first call.
using RegionFn = std::function<std::string()>;

struct DownloadServices {
  DownloadServices(AppPaths app, EmitFn emit, ModelSources sources, const Clock& clock,
                   RegionFn region)
      : app(std::move(app)),
        emit(std::move(emit)),
        sources(std::move(sources)),
        clock(clock),
        region(std::move(region)) {}

  AppPaths app;
  EmitFn emit;
  ModelSources sources;
  const Clock& clock;
  RegionFn region;
  // One transfer: connect limit 20 s, idle limit 60 s, no overall limit.
  // The idle limit is for a source that stops sending in the middle of a file
  // (a connection left half-open by a network change or a suspend, a stalled
  // mirror): without it the download would wait for good, the busy flag
  // would stay set, so no other model could be downloaded or deleted until
  // the program restarts, and the next source would never be tried.
  HttpClientOptions transfer{.connect_timeout = std::chrono::seconds(20),
                             .idle_timeout = std::chrono::seconds(60)};
  // The size probe (HEAD): connect limit 8 s, at most 10 s.
  HttpClientOptions probe{.connect_timeout = std::chrono::seconds(8),
                          .total_timeout = std::chrono::seconds(10)};
  // Tries of one source before the next one is taken.
  int tries = 3;
  // Least time between two progress events of one transfer.
  std::chrono::milliseconds progress_interval{250};
  // Time between two measurements of a folder a Python script fills.
  std::chrono::milliseconds watch_interval{500};
};

// One `stt-download-progress` event.
struct DownloadProgress {
  std::string provider;
  std::string model_id;
  uint64_t received_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> percent;
  std::string phase;
  std::optional<std::string> error;
};

// {"provider", "modelId", "receivedBytes", "totalBytes", "percent", "phase",
// "error"} in this order; absent percent and error are null.
OrderedJson download_progress_json(const DownloadProgress& progress);
void emit_download_progress(const DownloadServices& services, const DownloadProgress& progress);

}  // namespace kavro::models

// live/recording_island.h
// The two desktop surfaces of a live session besides the main window: the
// recording island (a small strip-like window at the top of the primary
// monitor that keeps a running session in view while `main` is out of sight,
// slides open from a 12-point strip and can be expanded by the page) and the
// live-subtitles window. Both load the page with `?window=<label>`.
//
// Threading: any thread. Window creation is carried to the main loop; the
// other window operations carry themselves there. Each reveal, expand and
// collapse takes the next animation generation and runs on a thread of its
// own; an animation stops at its next step once the generation moved on, so
// only the newest one runs (a step and a change of generation exclude each
// other, so a superseded animation never resizes after its successor began). The island object is
// one of the program's services and outlives the App.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "base/thread_group.h"
#include "framework/app.h"

namespace kavro::live {

inline constexpr char kMainWindowLabel[] = "main";
inline constexpr char kRecordingIslandLabel[] = "recording-island";
inline constexpr char kLiveSubtitlesLabel[] = "live-subtitles";

// Island geometry, in logical points.
inline constexpr int kIslandWidth = 280;
inline constexpr int kIslandCollapsedHeight = 44;
inline constexpr int kIslandExpandedHeight = 480;
inline constexpr int kIslandStripHeight = 12;
inline constexpr int kIslandTopGap = 4;
inline constexpr double kIslandCornerRadius = 22;

inline constexpr std::chrono::milliseconds kIslandStep{10};
inline constexpr std::chrono::milliseconds kIslandExpandDuration{360};
inline constexpr std::chrono::milliseconds kIslandCollapseDuration{280};

// The eased fraction at t = elapsed / duration (clamped to 1): quintic
// ease-out when expanding, cubic ease-in-out otherwise.
double island_eased_fraction(bool expanding, double t);

// The island's top-left corner on `monitor` (physical pixels and scale):
// centred, 4 points below the top edge.
framework::WindowPosition island_position(const framework::MonitorInfo& monitor);

struct RecordingIslandServices {
  // Puts the native material behind the island (main thread).
  std::function<Status(framework::App&, framework::Window&)> apply_material;
  // The animation's clock (its monotonic side) and the pause between steps.
  const Clock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs an animation (tests may run it at once); empty: on a thread of the
  // island's own, which close() joins.
  std::function<void(std::function<void()>)> start_animation;
};

// The island's own threads and real sleeps over `clock`.
RecordingIslandServices real_island_services(
    const Clock& clock, std::function<Status(framework::App&, framework::Window&)> apply_material);

class RecordingIsland {
 public:
  explicit RecordingIsland(RecordingIslandServices services) : services_(std::move(services)) {}
  RecordingIsland(const RecordingIsland&) = delete;
  RecordingIsland& operator=(const RecordingIsland&) = delete;

  // True only when `main` exists, is visible and is not minimised (a failed
  // read counts as not visible, and as not minimised).
  static bool main_window_visible(framework::App& app);

  // Creates the island, hidden, when it does not exist (logs a failure).
  void ensure_window(framework::App& app);
  // Shows (creating, placing and growing it) or hides the island.
  void set_visible(framework::App& app, bool visible);
  // `live_translation_expand_island`: grows to 480 or shrinks to 44 when the
  // island exists; nothing otherwise.
  void expand(framework::App& app, bool expand);
  // `live_translation_hide_main`: hides `main`, then shows the island when a
  // session runs.
  void hide_main(framework::App& app, bool session_active);

  // Main thread: builds the island window, hidden, with its material.
  Result<framework::Window*> build_window(framework::App& app);
  // Places, shows and grows the island from the strip height.
  void reveal(framework::App& app, framework::Window& island);
  // Steps the island's height towards `target` until done or superseded.
  void animate_height(framework::Window& island, bool expanding, uint64_t generation,
                      double target);

  uint64_t generation() const { return generation_.load(); }

  // The program's close: supersedes a running animation and joins its
  // thread.
  void close();

 private:
  void start_animation(framework::Window& island, bool expanding, uint64_t generation,
                       double target);

  RecordingIslandServices services_;
  // Taken to move the generation on and to make one size step, so that a
  // superseded animation never resizes after its successor has begun.
  std::mutex step_mu_;
  std::atomic<uint64_t> generation_{0};
  ThreadGroup animations_;
};

// `live_translation_show_subtitles`: shows or hides the subtitles window,
// creating it (shown) on the first request to show it. Main thread.
Status live_translation_show_subtitles(framework::App& app, bool show);

}  // namespace kavro::live

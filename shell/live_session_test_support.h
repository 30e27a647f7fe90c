// shell/live_session_test_support.h
// Test helpers for live sessions in the real kavro-desk: tone and silence
// WAV files for the capture program's file input, a control-socket client
// that keeps every line's raw text (answers keep their declared key order),
// and a look at the program's children through /proc. Test code only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/desktop_app_test_fixture.h"
#include "testing/process_table.h"
#include "testing/pulse_server.h"
#include "testing/stopped_process.h"

namespace kavro::shell::test {

// A 16-bit PCM WAV of mono samples, each repeated on every channel.
inline void write_pcm_wav(const fs::path& path, const std::vector<int16_t>& samples,
                          uint32_t rate = 48000, uint16_t channels = 1) {
  const auto frames = static_cast<uint32_t>(samples.size());
  const uint32_t data = frames * channels * 2;
  std::string b = "RIFF";
  auto u32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&b](uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  b += "data";
  u32(data);
  for (int16_t v : samples) {
    for (uint16_t c = 0; c < channels; ++c) u16(static_cast<uint16_t>(v));
  }
  std::ofstream(path, std::ios::binary) << b;
}

// A 16-bit PCM WAV of a sine (amplitude 0 gives silence).
inline void write_tone_wav(const fs::path& path, double freq, double amplitude, double seconds,
                           uint32_t rate = 48000, uint16_t channels = 1) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * rate));
  for (size_t f = 0; f < samples.size(); ++f) {
    samples[f] = static_cast<int16_t>(std::lround(
        amplitude * 32767.0 * std::sin(2 * M_PI * freq * static_cast<double>(f) / rate)));
  }
  write_pcm_wav(path, samples, rate, channels);
}

using kavro::testing::read_proc_file;

// The pids of `parent`'s children named `comm` (zombies too); with `parent`
// 0, of every process.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : kavro::testing::process_table()) {
    if (entry.comm == comm && (parent == 0 || entry.ppid == parent)) out.push_back(pid);
  }
  return out;
}

using kavro::testing::StoppedProcess;

// Whether a process (a zombie too) is there.
inline bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

inline std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string all = read_proc_file(pid, "cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// One control-socket line as it came and parsed.
struct Line {
  std::string raw;
  Json json;
};

// A control-socket client that keeps each line's raw text beside its parse,
// and waits for events within a limit.
class RawControlClient {
 public:
  bool connect(const fs::path& path) { return socket_.connect(path); }

  // The answer line to a command (events meanwhile are kept).
  Line command(const std::string& cmd, Json args = Json::object()) {
    return send(Json{{"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}});
  }
  // A control-socket seam request (see README); its answer line.
  Line seam(const std::string& name, Json extra = Json::object()) {
    extra["seam"] = name;
    return send(std::move(extra));
  }
  // Sends a command without waiting for its answer.
  void post(const std::string& cmd, Json args = Json::object()) {
    Json request{{"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}, {"id", next_id_++}};
    EXPECT_TRUE(socket_.write_line(request.dump()));
  }
  // Any request object (given an id here); its answer line.
  Line send(Json request) {
    const int id = next_id_++;
    request["id"] = id;
    EXPECT_TRUE(socket_.write_line(request.dump()));
    for (;;) {
      std::optional<Line> line = read_line(std::chrono::seconds(60));
      if (!line) return Line{"", Json{{"err", "<no answer>"}}};
      if (line->json.contains("event")) {
        events_.push_back(*line);
      } else if (line->json.value("id", -1) == id) {
        return *line;
      } else {
        others_.push_back(*line);
      }
    }
  }
  // Answers to other requests (sent with post()) read while waiting for an
  // answer, in the order they came.
  const std::vector<Line>& answers_to_others() const { return others_; }
  // The next answer to a request sent with post(), in the order they came
  // (those answers_to_others() holds first); none when the program goes
  // silent for 60 s.
  std::optional<Line> next_posted_answer() {
    while (taken_ >= others_.size()) {
      std::optional<Line> line = read_line(std::chrono::seconds(60));
      if (!line) return std::nullopt;
      if (line->json.contains("event")) {
        events_.push_back(*line);
      } else {
        others_.push_back(*line);
      }
    }
    return others_[taken_++];
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Line l = command(cmd, std::move(args));
    EXPECT_TRUE(l.json.contains("ok")) << cmd << ": " << l.raw;
    return l.json.value("ok", Json());
  }
  std::string err(const std::string& cmd, Json args = Json::object()) {
    return command(cmd, std::move(args)).json.value("err", std::string("<no error>"));
  }

  // Waits for a live event whose payload satisfies `want`; events before it
  // stay readable through events().
  std::optional<Line> wait_live(const std::function<bool(const Json&)>& want,
                                std::chrono::milliseconds limit) {
    auto matches = [&](const Line& l) { return is_live(l) && want(l.json["payload"]); };
    for (size_t i = checked_; i < events_.size(); ++i) {
      checked_ = i + 1;
      if (matches(events_[i])) return events_[i];
    }
    std::optional<Line> line = read_event_until(matches, limit);
    checked_ = events_.size();
    return line;
  }
  std::optional<Line> wait_state(const std::string& state, std::chrono::milliseconds limit) {
    return wait_live(
        [&](const Json& p) {
          return p.value("type", "") == "state" && p["snapshot"].value("state", "") == state;
        },
        limit);
  }
  // Waits for an event named `name` whose payload satisfies `want`; every
  // event read meanwhile stays readable through events().
  std::optional<Line> wait_event(const std::string& name,
                                 const std::function<bool(const Json&)>& want,
                                 std::chrono::milliseconds limit) {
    auto matches = [&](const Line& l) {
      return l.json.value("event", "") == name && want(l.json["payload"]);
    };
    for (const Line& l : events_) {
      if (matches(l)) return l;
    }
    return read_event_until(matches, limit);
  }
  const std::vector<Line>& events() const { return events_; }

 private:
  static bool is_live(const Line& l) {
    return l.json.value("event", "") == "live-translation-event";
  }

  // Reads on (keeping every event) until an event that `matches` came, or
  // `limit` passed.
  std::optional<Line> read_event_until(const std::function<bool(const Line&)>& matches,
                                       std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      std::optional<Line> line = read_line(std::max(left, std::chrono::milliseconds(1)));
      if (!line) return std::nullopt;
      if (!line->json.contains("event")) continue;
      events_.push_back(*line);
      if (matches(*line)) return line;
    }
    return std::nullopt;
  }

  std::optional<Line> read_line(std::chrono::milliseconds limit) {
    std::optional<std::string> raw = socket_.read_line(limit);
    if (!raw) return std::nullopt;
    return Line{*raw, Json::parse(*raw, nullptr, false)};
  }

  ControlSocket socket_;
  int next_id_ = 1;
  std::vector<Line> events_;
  std::vector<Line> others_;
  size_t taken_ = 0;  // of others_, by next_posted_answer()
  size_t checked_ = 0;
};

// A kavro-desk with a control socket in a private environment, its capture
// program reading the given files.
class LiveDesk {
 public:
  LiveDesk(const testing::TempDir& dir, Env extra) : LiveDesk(desk_binary(), dir, extra, "") {}
  // The program at `program`; `name` (when not empty) tells apart the socket
  // and logs of desks run one after the other in `dir`.
  LiveDesk(const fs::path& program, const testing::TempDir& dir, const Env& extra,
           const std::string& name) {
    Env env = private_env(dir);
    for (auto& [k, v] : extra) env[k] = v;
    socket_ = dir.path() / (name.empty() ? "ctl.sock" : name + ".sock");
    child_ = std::make_unique<Child>(
        program, std::vector<std::string>{"--headless", "--control-socket", socket_.string()}, env,
        dir.path() / (name.empty() ? "desk" : name));
  }
  bool connect() { return child_->started() && client_.connect(socket_); }
  RawControlClient& client() { return client_; }
  Child& child() { return *child_; }

 private:
  fs::path socket_;
  std::unique_ptr<Child> child_;
  RawControlClient client_;
};

// Two tone files in `dir` for the capture program's file input: a 1 kHz
// microphone ("mic.wav") and a 500 Hz stereo system track ("system.wav"),
// 40 s each.
inline void write_tone_inputs(const fs::path& dir) {
  write_tone_wav(dir / "mic.wav", 1000, 0.25, 40);
  write_tone_wav(dir / "system.wav", 500, 0.5, 40, 48000, 2);
}

// The environment that has the capture program play those files.
inline Env tone_input_env(const fs::path& dir) {
  return Env{{"SONOTAP_INPUT", "file"},
             {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()},
             {"SONOTAP_SYSTEM_FILE", (dir / "system.wav").string()}};
}

// A private audio server as a desk meets one: sink "speakers" and source
// "mic" (fed through the sink "micfeed") are the defaults.
inline Result<std::unique_ptr<testing::PulseServer>> start_speakers_and_mic() {
  KAVRO_ASSIGN_OR_RETURN(
      std::unique_ptr<testing::PulseServer> pulse,
      testing::PulseServer::start({"module-null-sink sink_name=speakers",
                                   "module-null-sink sink_name=micfeed",
                                   "module-remap-source source_name=mic master=micfeed.monitor"}));
  KAVRO_RETURN_IF_ERROR(pulse->pactl({"set-default-sink", "speakers"}).status());
  KAVRO_RETURN_IF_ERROR(pulse->pactl({"set-default-source", "mic"}).status());
  return pulse;
}

// `env` with what reaches that server.
inline Env with_pulse_client(Env env, const testing::PulseServer& pulse) {
  for (const auto& [k, v] : pulse.client_env()) env[k] = v;
  return env;
}

// The capture program on its file input, beside `pulse` (so the microphone
// counts as granted), playing a 30 s tone it finds at <dir>/mic.wav as its
// microphone.
inline Env tone_microphone_env(const fs::path& dir, const testing::PulseServer& pulse) {
  write_tone_wav(dir / "mic.wav", 440, 0.5, 30);
  return with_pulse_client(
      {{"SONOTAP_INPUT", "file"}, {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()}}, pulse);
}

// A test whose capture program plays the two tone files from its folder.
class ToneInputDeskTest : public ::testing::Test {
 protected:
  void SetUp() override { write_tone_inputs(dir_.path()); }
  Env file_input() const {
    Env env = tone_input_env(dir_.path());
    env["KAVRO_AEC"] = std::nullopt;
    return env;
  }

  testing::TempDir dir_;
};

// Where a desk started with private_env(dir) keeps its data and its live
// recordings (the vault off), and the stored record of a session there, or
// null.
inline fs::path desk_data_dir(const fs::path& dir) {
  return dir / "home" / "data" / "com.kavro.tolvimark";
}
inline fs::path desk_recordings_dir(const fs::path& dir) {
  return desk_data_dir(dir) / "live-translations" / "recovery";
}
inline Json stored_live_record(const fs::path& dir, const std::string& session_id) {
  std::ifstream in(desk_data_dir(dir) / "local-transcriptions" / "index.json");
  Json all = Json::parse(in, nullptr, false);
  if (!all.is_array()) return nullptr;
  for (const Json& r : all) {
    if (r.value("id", "") == "local:live:" + session_id) return r;
  }
  return nullptr;
}

inline Json start_request(const std::string& id, Json sources = Json::array()) {
  return Json{{"request",
               {{"sessionId", id},
                {"title", "  Weekly sync  "},
                {"sourceLanguage", "en"},
                {"targetLanguage", "zh"},
                {"epoch", 1},
                {"connections", Json::array()},
                {"audioSources", std::move(sources)}}}};
}

}  // namespace kavro::shell::test

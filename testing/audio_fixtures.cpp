// testing/audio_fixtures.cpp
#include "testing/audio_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "testing/temp_dir.h"

extern char** environ;

namespace kavro::testing {
namespace {

std::mutex cache_mu;  // guards the three below
std::unique_ptr<TempDir> cache_dir;
std::map<std::string, std::vector<float>> cache;
int next_file = 0;

// Runs argv with stdin from /dev/null and stderr into `err_path`; returns the
// exit code, or -1 when it could not be started or did not exit normally.
int run(const std::vector<std::string>& argv, const std::string& err_path) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail(const std::string& text) {
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

Result<std::vector<float>> speech(const SpeechRequest& request) {
  const std::string key = request.voice + "|" + std::to_string(request.words_per_minute) + "|" +
                          std::to_string(request.sample_rate) + "|" +
                          format_number(request.peak_dbfs) + "|" + request.text;
  std::lock_guard lock(cache_mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (!cache_dir) cache_dir = std::make_unique<TempDir>();
  const std::string stem = (*cache_dir / ("speech" + std::to_string(next_file++))).string();
  const std::string wav = stem + ".wav", raw = stem + ".f32", err = stem + ".err";

  int rc = run({"espeak-ng", "-v", request.voice, "-s", std::to_string(request.words_per_minute),
                "-w", wav, request.text},
               err);
  if (rc != 0)
    return Error("espeak-ng exited with " + std::to_string(rc) + ": " + tail(read_file(err)));
  rc = run(
      {"sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-L", raw, "rate",
       "-v", std::to_string(request.sample_rate), "norm", format_number(request.peak_dbfs)},
      err);
  if (rc != 0) return Error("sox exited with " + std::to_string(rc) + ": " + tail(read_file(err)));
  const std::string bytes = read_file(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  if (samples.empty()) return Error("sox produced no samples for \"" + request.text + "\"");
  cache.emplace(key, samples);
  return samples;
}

std::vector<float> delayed(std::span<const float> x, size_t delay_samples, float gain) {
  std::vector<float> y(x.size() + delay_samples, 0.0f);
  for (size_t i = 0; i < x.size(); ++i) y[i + delay_samples] = gain * x[i];
  return y;
}

void mix_into(std::vector<float>& dst, std::span<const float> src, size_t offset, float gain) {
  if (dst.size() < offset + src.size()) dst.resize(offset + src.size(), 0.0f);
  for (size_t i = 0; i < src.size(); ++i) dst[offset + i] += gain * src[i];
}

double power_db(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  if (x.empty() || sum <= 0) return -200.0;
  return 10.0 * std::log10(sum / static_cast<double>(x.size()));
}

}  // namespace kavro::testing

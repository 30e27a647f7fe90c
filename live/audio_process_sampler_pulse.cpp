// live/audio_process_sampler_pulse.cpp
// The libpulse handles of the live subsystem are wrapped here and nowhere
// else: one non-threaded main loop per sample, iterated on the caller's
// thread until the answer or the deadline.
#include "live/audio_process_sampler_pulse.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "live/pulse_library.h"

namespace kavro::live {
namespace {

constexpr char kClientName[] = "Kavro meeting detector";

std::optional<std::string> prop(const PulseLibrary& pa, const pa_proplist* list, const char* key) {
  if (list == nullptr) return std::nullopt;
  const char* value = pa.pa_proplist_gets(list, key);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<uint32_t> parse_pid(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A connected client on its own loop; every wait ends at the deadline.
class Client {
 public:
  explicit Client(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  Status connect(const std::optional<std::string>& server) {
    KAVRO_ASSIGN_OR_RETURN(pa_, pulse_library());  // its failure names the library
    loop_ = std::unique_ptr<pa_mainloop, PulseMainloopDeleter>(pa_->pa_mainloop_new(),
                                                               PulseMainloopDeleter{pa_});
    if (!loop_) return Error("cannot create a main loop");
    context_ = std::unique_ptr<pa_context, PulseContextDeleter>(
        pa_->pa_context_new(pa_->pa_mainloop_get_api(loop_.get()), kClientName),
        PulseContextDeleter{pa_});
    if (!context_) return Error("cannot create a context");
    if (pa_->pa_context_connect(context_.get(), server ? server->c_str() : nullptr,
                                PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error(pa_->pa_strerror(pa_->pa_context_errno(context_.get())));
    }
    for (;;) {
      const pa_context_state_t state = pa_->pa_context_get_state(context_.get());
      if (state == PA_CONTEXT_READY) return Status::Ok();
      if (!PA_CONTEXT_IS_GOOD(state))
        return Error(pa_->pa_strerror(pa_->pa_context_errno(context_.get())));
      KAVRO_RETURN_IF_ERROR(iterate());
    }
  }

  // Runs `operation` (made by `start`) until done.
  Status wait(pa_operation* operation) {
    if (operation == nullptr) return Error(pa_->pa_strerror(pa_->pa_context_errno(context_.get())));
    std::unique_ptr<pa_operation, decltype(&::pa_operation_unref)> op(operation,
                                                                      pa_->pa_operation_unref);
    while (pa_->pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
      Status step = iterate();
      if (!step.ok()) {
        pa_->pa_operation_cancel(op.get());
        return step;
      }
    }
    if (pa_->pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
      return Error(pa_->pa_strerror(pa_->pa_context_errno(context_.get())));
    }
    return Status::Ok();
  }

  pa_context* context() { return context_.get(); }
  // The library; set once connect() has got past loading it.
  const PulseLibrary& pa() const { return *pa_; }

 private:
  Status iterate() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timed out");
    // A bounded poll: at most the time left, so a silent server cannot hold us.
    pa_->pa_mainloop_prepare(loop_.get(),
                             static_cast<int>(std::min<int64_t>(left.count(), 100000)));
    if (pa_->pa_mainloop_poll(loop_.get()) < 0 || pa_->pa_mainloop_dispatch(loop_.get()) < 0) {
      return Error("the connection ended");
    }
    if (!PA_CONTEXT_IS_GOOD(pa_->pa_context_get_state(context_.get()))) {
      return Error(pa_->pa_strerror(pa_->pa_context_errno(context_.get())));
    }
    return Status::Ok();
  }

  const std::chrono::steady_clock::time_point deadline_;
  const PulseLibrary* pa_ = nullptr;
  std::unique_ptr<pa_mainloop, PulseMainloopDeleter> loop_{nullptr, PulseMainloopDeleter{nullptr}};
  std::unique_ptr<pa_context, PulseContextDeleter> context_{nullptr, PulseContextDeleter{nullptr}};
};

// What one stream tells of its process.
struct StreamOwner {
  bool corked = false;
  std::optional<std::string> pid;
  std::optional<std::string> bundle;
  std::optional<std::string> binary;
};

// The owners of the streams listed so far, read with the library's functions.
struct StreamOwners {
  const PulseLibrary& pa;
  std::vector<StreamOwner> list;

  void add(int corked, const pa_proplist* props) {
    StreamOwner owner;
    owner.corked = corked != 0;
    owner.pid = prop(pa, props, PA_PROP_APPLICATION_PROCESS_ID);
    owner.bundle = prop(pa, props, PA_PROP_APPLICATION_ID);
    if (!owner.bundle) owner.bundle = prop(pa, props, "pipewire.access.portal.app_id");
    owner.binary = prop(pa, props, PA_PROP_APPLICATION_PROCESS_BINARY);
    list.push_back(std::move(owner));
  }
};

std::optional<std::string> environ_value(const std::string& environ, const std::string& key) {
  size_t start = 0;
  while (start < environ.size()) {
    size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(start, key.size() + 1, key + "=") == 0) {
      return environ.substr(start + key.size() + 1, end - start - key.size() - 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The same user's processes that name a desktop application in their
// environment, in /proc order.
std::vector<ActiveProcess> desktop_applications() {
  std::vector<ActiveProcess> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const uid_t uid = ::getuid();
  while (dirent* entry = ::readdir(dir)) {
    const std::optional<uint32_t> pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const std::string base = "/proc/" + std::to_string(*pid);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream in(base + "/environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::optional<std::string> bundle = environ_value(environ, "FLATPAK_ID");
    if (!bundle || bundle->empty()) {
      std::optional<std::string> desktop = environ_value(environ, "GIO_LAUNCHED_DESKTOP_FILE");
      if (!desktop || desktop->empty()) continue;
      std::string stem = std::filesystem::path(*desktop).filename().string();
      if (stem.size() > 8 && stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
      bundle = stem;
    }
    out.push_back(ActiveProcess{bundle, std::nullopt, *pid});
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<std::string> executable_name(uint32_t pid) {
  std::error_code error;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || exe.empty()) return std::nullopt;
  std::string name = exe.filename().string();
  // A replaced executable reads "<path> (deleted)".
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  return name;
}

PulseAudioProcessSampler::PulseAudioProcessSampler(std::optional<std::string> server,
                                                   std::chrono::milliseconds deadline)
    : server_(std::move(server)), deadline_(deadline) {}

Result<std::vector<ActiveProcess>> PulseAudioProcessSampler::active_processes() {
  auto failed = [](const Status& s) {
    return Status(s.code(), "process list query failed: " + s.message());
  };
  Client client(std::chrono::steady_clock::now() + deadline_);
  if (Status connected = client.connect(server_); !connected.ok()) return failed(connected);

  const PulseLibrary& pa = client.pa();
  StreamOwners owners{pa, {}};
  Status inputs = client.wait(pa.pa_context_get_source_output_info_list(
      client.context(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        if (eol != 0 || info == nullptr) return;
        static_cast<StreamOwners*>(data)->add(info->corked, info->proplist);
      },
      &owners));
  if (!inputs.ok()) return failed(inputs);
  Status outputs = client.wait(pa.pa_context_get_sink_input_info_list(
      client.context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        if (eol != 0 || info == nullptr) return;
        static_cast<StreamOwners*>(data)->add(info->corked, info->proplist);
      },
      &owners));
  if (!outputs.ok()) return failed(outputs);

  std::vector<ActiveProcess> out;
  for (const StreamOwner& owner : owners.list) {
    if (owner.corked || !owner.pid) continue;
    const std::optional<uint32_t> pid = parse_pid(*owner.pid);
    if (!pid) continue;
    if (std::any_of(out.begin(), out.end(),
                    [&](const ActiveProcess& p) { return p.pid == *pid; })) {
      continue;
    }
    ActiveProcess process;
    process.pid = *pid;
    process.bundle_id = owner.bundle;
    process.name = executable_name(*pid);
    if (!process.name && owner.binary) process.name = owner.binary;
    out.push_back(std::move(process));
  }
  return out;
}

std::optional<std::vector<ActiveProcess>> PulseAudioProcessSampler::coarse_fallback() {
  Client client(std::chrono::steady_clock::now() + deadline_);
  if (!client.connect(server_).ok()) return std::nullopt;
  std::string default_source;
  Status server = client.wait(client.pa().pa_context_get_server_info(
      client.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        if (info != nullptr && info->default_source_name != nullptr) {
          *static_cast<std::string*>(data) = info->default_source_name;
        }
      },
      &default_source));
  if (!server.ok() || default_source.empty()) return std::nullopt;
  bool running = false;
  Status source = client.wait(client.pa().pa_context_get_source_info_by_name(
      client.context(), default_source.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol == 0 && info != nullptr && info->state == PA_SOURCE_RUNNING) {
          *static_cast<bool*>(data) = true;
        }
      },
      &running));
  if (!source.ok() || !running) return std::nullopt;
  return desktop_applications();
}

}  // namespace kavro::live

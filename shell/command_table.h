// shell/command_table.h
// The 156 commands of the page: a constant table of names, how each runs and
// its ordered parameters (shell/command_table.cpp), and the bodies plugged
// into it. A body is set before the command handler is installed; the table
// is read-only afterwards and may then be read from any thread.
//
//   CommandTable table;
//   table.set_body("get_app_info", [](CommandCall& call) -> Result<Json> {
//     return Json{{"platform", "linux"}};
//   });
//
// A command without a body answers "<name>: not available in this build"
// after its arguments decoded; those commands are listed in
// shell/commands_unavailable.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "shell/app_state.h"
#include "shell/command_params.h"

namespace kavro::shell {

enum class Runs : uint8_t { kSync, kAsync };

// The subsystem that owns a command's body; each plugs in only its own.
enum class Subsystem : uint8_t {
  kShell,
  kStore,
  kAudio,
  kLive,
  kModels,
  kTranscription,
  kNotes,
  kCard,
  kWebdav,
  kFeishu,
  kAgents,
};

// "shell", "store", "audio", "live", "models", "transcription", "notes",
// "card", "webdav", "feishu", "agents".
std::string_view subsystem_name(Subsystem subsystem);

inline constexpr size_t kCommandCount = 156;
inline constexpr size_t kMaxParams = 8;
// Every name is 8 to 42 bytes long; any other length is unknown at once.
inline constexpr size_t kShortestCommandName = 8;
inline constexpr size_t kLongestCommandName = 42;

struct CommandSpec {
  std::string_view name;
  Runs runs = Runs::kSync;
  Subsystem subsystem = Subsystem::kShell;  // the subsystem that owns the body
  std::array<ParamSpec, kMaxParams> params{};
  uint8_t param_count = 0;

  constexpr std::span<const ParamSpec> param_list() const { return {params.data(), param_count}; }
};

// All commands, grouped by subsystem.
std::span<const CommandSpec> all_commands();
// Exact, byte-for-byte lookup; nothing for an unknown name. Allocates nothing.
std::optional<size_t> command_index(std::string_view name);
const CommandSpec* find_command(std::string_view name);

// One call as its body sees it: what the framework gave and the decoded JSON
// arguments. `window` is set for commands that take the calling window (it
// belongs to the framework and is valid while the window exists);
// `recording_card` for those that take the card manager; `payload` and
// `headers` are moved in only for the raw-request command.
struct CommandCall {
  CommandCall(framework::App& app, AppStates& states, const CommandSpec& spec)
      : app(app), states(states), spec(spec) {}

  framework::App& app;
  AppStates& states;
  const CommandSpec& spec;
  std::string window_label;
  framework::Window* window = nullptr;
  std::shared_ptr<card::RecordingCardManager> recording_card;
  CommandArgs args;
  std::variant<Json, framework::RawBody> payload;
  std::map<std::string, std::string> headers;
};

// A body that answers when it returns: on the event-loop thread for a
// synchronous command, on the asynchronous runtime for an asynchronous one.
// A success value (null for "nothing") resolves the call; a failure's message
// rejects it unchanged.
using BodyFn = std::function<Result<OrderedJson>(CommandCall& call)>;
// A body that answers later through `reply` (exactly once, from any thread),
// for work that continues elsewhere, such as on the blocking pool.
using DeferredBodyFn = std::function<void(CommandCall call, framework::ReplyFn reply)>;

class SubsystemBodies;

class CommandTable {
 public:
  CommandTable();

  // The view through which `owner`'s install_<area>_bodies plugs in its bodies.
  SubsystemBodies bodies_of(Subsystem owner);

  // Plugs a body into a command, replacing any earlier one. NotFound for a
  // name that is not in the table.
  Status set_body(std::string_view name, BodyFn body);
  Status set_deferred_body(std::string_view name, DeferredBodyFn body);

  bool has_body(std::string_view name) const;
  // Null when the command at `index` has no body.
  const DeferredBodyFn* body(size_t index) const;

 private:
  std::array<DeferredBodyFn, kCommandCount> bodies_;
};

// Plugs bodies into a table for one subsystem only: a command owned by
// another subsystem is refused with "<name> belongs to subsystem <its owner>,
// not <owner>" and the table is left as it was.
//
//   SubsystemBodies bodies = table.bodies_of(Subsystem::kStore);
//   KAVRO_RETURN_IF_ERROR(bodies.set_body("vault_config_get", ...));
class SubsystemBodies {
 public:
  SubsystemBodies(CommandTable& table, Subsystem owner) : table_(table), owner_(owner) {}

  Status set_body(std::string_view name, BodyFn body);
  Status set_deferred_body(std::string_view name, DeferredBodyFn body);

 private:
  Status check_owner(std::string_view name) const;

  CommandTable& table_;
  Subsystem owner_;
};

// "<name>: not available in this build".
Status unavailable_in_this_build(std::string_view name);

// Ok when every command either has a body or is listed in `unavailable`
// (the program passes kUnavailableCommands), and no listed command has a body.
Status check_bodies(const CommandTable& table, std::span<const std::string_view> unavailable);

}  // namespace kavro::shell

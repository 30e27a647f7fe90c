// shell/command_bodies.cpp
#include "shell/command_bodies.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "live/microphone_permission_pulse.h"
#include "live/permissions.h"
#include "live/session_lifecycle.h"
#include "framework/settings_opener_desktop.h"
#include "shell/commands_agents.h"
#include "shell/commands_attachment.h"
#include "shell/commands_audio.h"
#include "shell/commands_card.h"
#include "shell/commands_feishu.h"
#include "shell/commands_live.h"
#include "shell/commands_live_surfaces.h"
#include "shell/commands_models.h"
#include "shell/commands_note_sync.h"
#include "shell/commands_notes.h"
#include "shell/commands_secrets.h"
#include "shell/commands_shell.h"
#include "shell/commands_shell_services.h"
#include "shell/commands_storage.h"
#include "shell/commands_store.h"
#include "shell/commands_transcription.h"
#include "shell/commands_unavailable.h"
#include "shell/commands_voiceprints.h"
#include "shell/commands_webdav.h"

namespace kavro::shell {

namespace {

// How long the program's end waits for the recordings being saved, the one
// it stops itself and those a Stop began just before (the capture program's
// 8 s, the last results' 1.5 s, the save).
constexpr std::chrono::seconds kRecordingSaveLimit{20};
// How long it waits for a voice clip's capture program to end.
constexpr std::chrono::seconds kVoiceClipEndLimit{10};
// How long a permission request may go unanswered (a start's), or a
// permission query take (the synchronous commands'), before the command
// answers that a part did not answer.
constexpr std::chrono::seconds kPermissionLimit{10};
// The microphone check's own limit on the audio server: past the permission
// limit, so that a server that does not answer is named by that limit, not
// taken for a microphone that is missing.
constexpr std::chrono::seconds kMicrophoneProbeLimit = kPermissionLimit + std::chrono::seconds(5);

// The desktop's names as the session announces them ("ubuntu:GNOME"), which
// choose the sound settings that open first.
std::string desktop_names() {
  const char* names = std::getenv("XDG_CURRENT_DESKTOP");
  return names != nullptr ? names : "";
}

// kavro-desk's own microphone authorisation asks the audio server. A
// capture program told to read its sources from files or to make them up
// (SONOTAP_INPUT "file" or "synthetic", which it inherits from this process)
// records without an audio server and counts its microphone as there; the
// desk counts it the same way, or the two would disagree about one state.
class CaptureSourceProbe final : public live::mic_permission::AudioServerProbe {
 public:
  bool reachable() override { return sources_need_no_server() || server_.reachable(); }

 private:
  static bool sources_need_no_server() {
    const char* input = std::getenv("SONOTAP_INPUT");
    const std::string_view name = input != nullptr ? input : "";
    return name == "file" || name == "synthetic";
  }

  live::mic_permission::PulseServerProbe server_{std::nullopt, kMicrophoneProbeLimit};
};

}  // namespace

Status install_command_bodies(CommandTable& table, framework::App& app, Services& services,
                              const DispatcherServices& platform) {
  std::shared_ptr<live::LiveServices> live = make_live_services(app, services, platform);
  std::shared_ptr<notes::VoiceServices> voice = make_voice_services(app, services, platform);
  services.close_order.add("voice clips", [voice, &services] {
    notes::close_voice_capture(*voice, services.voice_notes, kVoiceClipEndLimit);
  });
  services.close_order.add("live sessions", [live] {
    live::close_live_session(*live, kRecordingSaveLimit);
    // The recording is saved: the provider connections still ending their
    // streams (or still opening one to a peer that never answers) are
    // aborted rather than waited for.
    live->manager.connection_tasks().abort_all();
    live->manager.threads().join_all();
  });
  // Closed first (the order runs backwards): a look at a silent session bus
  // under way in a permission query ends at once instead of holding up the
  // blocking pool's end for the rest of its limit.
  services.close_order.add("desktop calendar", [&services] { services.calendar_presence.close(); });
  KAVRO_RETURN_IF_ERROR(install_dispatcher_bodies(table, platform));
  KAVRO_RETURN_IF_ERROR(install_shell_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_shell_service_bodies(
      table, ShellServiceDeps{services.clock, services.window_effects, {}, {}}));
  KAVRO_RETURN_IF_ERROR(install_store_bodies(table, services.clock));
  KAVRO_RETURN_IF_ERROR(install_secret_bodies(table, services.store));
  KAVRO_RETURN_IF_ERROR(install_storage_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_audio_bodies(table, services.audio_editor, services.clock));
  KAVRO_RETURN_IF_ERROR(install_attachment_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_feishu_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_model_bodies(table, services.clock));
  KAVRO_RETURN_IF_ERROR(install_webdav_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_agent_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_live_bodies(table, services, platform, live));
  KAVRO_RETURN_IF_ERROR(install_live_surface_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_note_bodies(table, services, voice));
  KAVRO_RETURN_IF_ERROR(install_note_sync_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_transcription_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_voiceprint_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_card_bodies(table));
  return check_bodies(table, kUnavailableCommands);
}

framework::CommandHandler make_desktop_command_handler(framework::App& app, Services& services) {
  // Everything the handler needs lives as long as the handler itself.
  struct Wiring {
    Wiring(framework::App& app, Services& services)
        : permissions(
              app.paths(), calendar_access(app.paths(), services),
              [probe = &audio_server] { return live::mic_permission::request_access(*probe); }),
          opener(desktop_names()) {}
    CaptureSourceProbe audio_server;
    live::LinuxPermissionService permissions;
    framework::DesktopSettingsOpener opener;
    CommandTable table;
  };
  auto wiring = std::make_shared<Wiring>(app, services);
  Status installed = install_command_bodies(
      wiring->table, app, services,
      {wiring->permissions, wiring->opener, kPermissionLimit, &wiring->audio_server});
  if (!installed.ok()) {
    logging::log_error(logging::kRootTarget,
                       "Failed to install command bodies: " + installed.message());
  }
  framework::CommandHandler handler = make_command_handler(app, services.states, wiring->table);
  return [wiring, handler = std::move(handler)](framework::Invocation inv) {
    return handler(std::move(inv));
  };
}

}  // namespace kavro::shell

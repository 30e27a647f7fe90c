// shell/commands_live_records.h
// Plugs the bodies of saved live recordings (live/) into the command table:
// the save of a stopped session, the marks after upload, crash recovery,
// discarding and re-processing, over the program's one set of live services.
#pragma once

#include <functional>
#include <memory>

#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "live/live_services.h"
#include "live/live_session.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/services.h"

namespace kavro::shell {

// The program's save of a stopped or recovered session: the "completed"
// session, its playback URL the loopback form when the media endpoint runs.
std::function<Result<OrderedJson>(const live::LiveSession&)> live_persist_session(
    framework::App& app, Services& program);

// live_translation_finalize_local, _set_cloud_file_id, _recoveries,
// _recover, _discard_recovery, _discard and _reprocess.
Status install_live_record_bodies(CommandTable& table, Services& program,
                                  std::shared_ptr<live::LiveServices> live);

}  // namespace kavro::shell

// shell/commands_attachment.h
// Plugs the attachment download bodies (attachment_save, attachment_text)
// into the command table. Called once at start-up, before the first command
// arrives.
#pragma once

#include "base/status.h"
#include "shell/attachment.h"
#include "shell/command_table.h"

namespace kavro::shell {

// The downloads block on the network, so each call's work moves from its
// asynchronous task to the blocking pool and answers from there.
Status install_attachment_bodies(CommandTable& table, const AttachmentLimits& limits = {});

}  // namespace kavro::shell

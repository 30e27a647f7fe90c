// shell/commands_card.h
// Plugs the recording card's fourteen command bodies into the command table.
// Every body runs on the blocking pool (they wait on the adapter, the card or
// the disk); the card manager comes with each call. Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

Status install_card_bodies(CommandTable& table);

}  // namespace kavro::shell

// shell/commands_zozizizer.h
// Plugs the ZoziZizer relay's command bodies into the command table:
// zozizizer_openapi, zozizizer_cloud_resource, zozizizer_cloud_save_bytes
// and the agent connections (zozizizer_acp_open, _post, _close). Every body
// that waits for the network or the disk runs on the blocking pool. Called
// once at start-up; the addresses come from the environment then.
#pragma once

#include "agents/zozizizer_config.h"
#include "base/status.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

// The connections live in the services' ZoziZizerAcpState; `services`
// outlives the table.
Status install_zozizizer_bodies(CommandTable& table, Services& services,
                                agents::zozizizer::Config config);

}  // namespace kavro::shell

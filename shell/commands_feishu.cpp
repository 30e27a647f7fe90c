// shell/commands_feishu.cpp
#include "shell/commands_feishu.h"

#include "feishu/bot_control.h"

namespace kavro::shell {

Status install_feishu_bodies(CommandTable& table, feishu::FeishuHandle& handle) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kFeishu);
  KAVRO_RETURN_IF_ERROR(bodies.set_body("bot_stop", [&handle](CommandCall& call) {
    return feishu::bot_stop(call.app, handle, call.args.string("channel"),
                            call.args.optional_string("reason"));
  }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("feishu_state", [&handle](CommandCall&) -> Result<OrderedJson> {
        return feishu::feishu_state(handle).to_json();
      }));
  return Status::Ok();
}

}  // namespace kavro::shell

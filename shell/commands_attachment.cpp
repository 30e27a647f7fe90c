// shell/commands_attachment.cpp
#include "shell/commands_attachment.h"

#include "shell/blocking_body.h"

namespace kavro::shell {

Status install_attachment_bodies(CommandTable& table, const AttachmentLimits& limits) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kShell);
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "attachment_save", on_blocking_pool([limits](CommandCall& call) {
        return attachment_save(call.args.string("url"), call.args.string("path"), limits);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "attachment_text", on_blocking_pool([limits](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::string text, attachment_text(call.args.string("url"), limits));
        return OrderedJson(std::move(text));
      })));
  return Status::Ok();
}

}  // namespace kavro::shell

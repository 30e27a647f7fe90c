// shell/commands_attachment.cpp
#include "shell/commands_attachment.h"

#include <memory>

namespace kavro::shell {
namespace {

using Work = std::function<Result<OrderedJson>(const CommandArgs& args)>;

DeferredBodyFn on_blocking_pool(Work work) {
  return [work = std::move(work)](CommandCall call, framework::ReplyFn reply) {
    auto args = std::make_shared<CommandArgs>(std::move(call.args));
    call.app.blocking_pool().post([work, args, reply = std::move(reply)] { reply(work(*args)); });
  };
}

}  // namespace

Status install_attachment_bodies(CommandTable& table, const AttachmentLimits& limits) {
  KAVRO_RETURN_IF_ERROR(table.set_deferred_body(
      "attachment_save", on_blocking_pool([limits](const CommandArgs& args) {
        return attachment_save(args.string("url"), args.string("path"), limits);
      })));
  KAVRO_RETURN_IF_ERROR(table.set_deferred_body(
      "attachment_text", on_blocking_pool([limits](const CommandArgs& args) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::string text, attachment_text(args.string("url"), limits));
        return OrderedJson(std::move(text));
      })));
  return Status::Ok();
}

}  // namespace kavro::shell

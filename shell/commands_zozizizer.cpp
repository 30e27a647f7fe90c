// shell/commands_zozizizer.cpp
#include "shell/commands_zozizizer.h"

#include <memory>

#include "agents/agent_states.h"
#include "agents/zozizizer_relay.h"
#include "shell/blocking_body.h"

namespace kavro::shell {

namespace zz = agents::zozizizer;

// Registers six command bodies of the agents subsystem. Every registration is checked, and the
// first that fails returns its status at once, so the bodies after it are not registered.
Status install_zozizizer_bodies(CommandTable& table, Services& services, zz::Config config) {
  // Makes one immutable copy of the config, held by a shared pointer that each body captures, so
  // the config lives as long as any body that may still run.
  auto shared = std::make_shared<const zz::Config>(std::move(config));
  SubsystemBodies bodies = table.bodies_of(Subsystem::kAgents);
  // Deferred bodies wrapped by on_blocking_pool run off the dispatching thread, since each of them
  // waits on the network or the disk.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "zozizizer_openapi", on_blocking_pool([shared](CommandCall& call) -> Result<OrderedJson> {
        // The "req" argument is turned into a relay request first, so a malformed one returns its
        // error before any network call.
        KAVRO_ASSIGN_OR_RETURN(zz::RelayRequest request,
                               zz::relay_request_from_json(call.args.value("req")));
        KAVRO_ASSIGN_OR_RETURN(zz::RelayResponse response, zz::openapi(*shared, request));
        return zz::to_json(response);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "zozizizer_cloud_resource",
      on_blocking_pool([shared](CommandCall& call) -> Result<OrderedJson> {
        // The "binary" flag goes to cloud_resource together with the URL and the token.
        KAVRO_ASSIGN_OR_RETURN(
            zz::ResourceResponse response,
            zz::cloud_resource(*shared, call.args.string("url"), call.args.string("token"),
                               call.args.boolean("binary")));
        return zz::to_json(response);
      })));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_deferred_body("zozizizer_cloud_save_bytes",
                               on_blocking_pool([shared](CommandCall& call) -> Result<OrderedJson> {
                                 // On success the answer is null; otherwise the page gets only the
                                 // error.
                                 KAVRO_RETURN_IF_ERROR(zz::cloud_save_bytes(
                                     *shared, call.args.bytes("bytes"), call.args.string("path")));
                                 return OrderedJson(nullptr);
                               })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "zozizizer_acp_open", on_blocking_pool([shared, &acp = services.states.zozizizer_acp()](
                                                 CommandCall& call) -> Result<OrderedJson> {
        // The window the connection was opened from; a later window of the
        // same label is another page and gets nothing.
        framework::Window* window = call.window;
        // The page's "onEvent" argument names a channel. Only its numeric id is kept and used for
        // every later message.
        const uint32_t channel = call.args.channel("onEvent").id;
        // The send function captures the window pointer and the channel id by value, so readers
        // can push messages after this call has returned.
        agents::ChannelSend send = [window, channel](const OrderedJson& message) -> Status {
          // With no window there is nowhere to deliver, so each send fails instead of
          // dereferencing null.
          if (window == nullptr) return FailedPrecondition("no window");
          return window->send_channel(channel, message);
        };
        // The window label becomes the connection's owner. The post and close bodies pass the
        // caller's label, so a connection can be used only from the window that opened it.
        KAVRO_ASSIGN_OR_RETURN(agents::CloudOpenResponse response,
                               acp.open(*shared, call.args.string("url"), call.args.string("token"),
                                        call.window_label, std::move(send)));
        return agents::to_json(response);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "zozizizer_acp_post", on_blocking_pool([&acp = services.states.zozizizer_acp()](
                                                 CommandCall& call) -> Result<OrderedJson> {
        // The post goes to the connection named by "handle", with the body text forwarded as
        // given.
        KAVRO_ASSIGN_OR_RETURN(
            zz::RelayResponse response,
            acp.post(call.window_label, call.args.string("handle"), call.args.string("body")));
        return zz::to_json(response);
      })));
  // Closing uses set_body rather than a deferred body, so it runs without the blocking pool.
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "zozizizer_acp_close",
      [&acp = services.states.zozizizer_acp()](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(acp.close(call.window_label, call.args.string("handle")));
        return OrderedJson(nullptr);
      }));
  return Status::Ok();
}

}  // namespace kavro::shell

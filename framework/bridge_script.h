// framework/bridge_script.h
// The script that the web view injects into the program's pages at document
// start, and the script text that delivers one event to a page. The page gets
//
//   window.__KAVRO__.invoke(command, args) -> Promise   (also window.invoke)
//   window.__KAVRO__.listen(event, handler) -> unlisten (also window.listen)
//   new window.__KAVRO__.Channel()                      (also window.Channel)
//
// A Channel passed among a command's arguments travels as "__CHANNEL__:<id>";
// the core's messages on it reach its `onmessage` in the order sent (those
// that arrive before `onmessage` is set wait for it).
//
// Calls travel over the script-message handler "kavro" with reply; an answer
// {"ok": value} resolves the promise, {"err": text} rejects it with the text.
// Pure text; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavro::framework {

// Name of the script-message handler the bridge posts to.
inline constexpr char kBridgeHandlerName[] = "kavro";

const std::string& bridge_script();

// `window.__KAVRO__._emit("<event>", <payload>)`, safe for any event text.
std::string event_delivery_script(std::string_view event, const OrderedJson& payload);

// `window.__KAVRO__._channel(<id>, <message>)`: one message on a page channel.
std::string channel_delivery_script(uint32_t id, const OrderedJson& message);

}  // namespace kavro::framework

// framework/headless_app_test_support.h
// Test helper: calls a command on a HeadlessApp from a window, as that
// window's page would, and runs the main loop until it is idle. Test code
// only; call it on the thread that runs the app's main loop.
//
//   EXPECT_EQ(test::call(app, "plugin:window|close").error(), "Command ... not allowed by ACL");
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "framework/headless_app.h"

namespace kavro::framework::test {

// What the page would get; "no answer" when the command answered nothing by
// the time the loop ran idle.
inline Result<Json> call(HeadlessApp& app, std::string command, Json args = Json::object(),
                         std::string window = "main") {
  std::optional<Result<Json>> answer;
  Invocation inv;
  inv.command = std::move(command);
  inv.payload = std::move(args);
  inv.window = std::move(window);
  inv.reply = [&](Result<OrderedJson> r) { answer = Result<Json>(r); };
  app.invoke(std::move(inv));
  app.run_until_idle();
  if (!answer) return Error("no answer");
  return *answer;
}

}  // namespace kavro::framework::test

// framework/framework_plugin.h
// A group of framework commands ("plugin:<group>|<operation>") served by the
// framework itself or by a plug-in the program registers (the updater, the
// log). The App hands a call to its plug-ins, in order, only after the
// access table allowed it for the calling window.
//
//   class LogPlugin : public FrameworkPlugin {
//     bool handle(AppCore& app, Invocation& inv) override {
//       if (inv.command != "plugin:log|log") return false;
//       ...; inv.reply(Json(nullptr));
//       return true;
//     }
//   };
//
// handle() runs on the main thread and must not block: work that waits goes
// to the App's blocking pool and answers from there. A plug-in lives as long
// as the App.
#pragma once

#include "framework/invocation.h"

namespace kavro::framework {

class AppCore;

class FrameworkPlugin {
 public:
  virtual ~FrameworkPlugin() = default;
  // True when the plug-in took the call; it then answers it exactly once,
  // now or later, through inv.reply.
  virtual bool handle(AppCore& app, Invocation& inv) = 0;
};

}  // namespace kavro::framework

// testing/eds_bus.h
// evolution-data-server on a private session bus for one test or suite: its
// source registry and calendar factory, started on demand by D-Bus activation
// from a service folder of the test's own, and, like the bus, seeing only a
// home in the test's folder (settings in memory). A client in another process
// (kavro-desk) is given address() and the settings backend; one in this
// process sets environment() as well. The daemons leave with the bus. Test
// code only; one owner thread.
//
//   KAVRO_REQUIRE_EDS();
//   auto eds = EdsBus::start(tmp / "eds");
//   ASSERT_TRUE(eds.ok()) << eds.error();
//   env["DBUS_SESSION_BUS_ADDRESS"] = (*eds)->address();
//   ... once a client has asked: (*eds)->daemons() ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"

namespace kavro::testing {

class EdsBus {
 public:
  // Where the system keeps the daemon `name` ("evolution-source-registry");
  // none when EDS is not installed.
  static std::optional<std::filesystem::path> program(const char* name);
  // Starts the bus in `folder` (created) with the daemons' service files;
  // the daemons start with the first client. Fails naming what is missing.
  static Result<std::unique_ptr<EdsBus>> start(const std::filesystem::path& folder);

  const std::string& address() const { return bus_->address(); }
  // HOME, the XDG folders and GSETTINGS_BACKEND of the bus and its daemons.
  const std::map<std::string, std::string>& environment() const { return env_; }
  // The EDS daemons running for this bus now (found by their home).
  std::vector<pid_t> daemons() const;

 private:
  EdsBus(std::unique_ptr<PrivateSessionBus> bus, std::map<std::string, std::string> env)
      : bus_(std::move(bus)), env_(std::move(env)) {}
  std::unique_ptr<PrivateSessionBus> bus_;
  std::map<std::string, std::string> env_;
};

}  // namespace kavro::testing

// In a test body or SetUp(): without dbus-daemon or EDS's daemons, fails
// when CI=true and skips otherwise.
#define KAVRO_REQUIRE_EDS()                                                    \
  do {                                                                         \
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");                                     \
    if (!::kavro::testing::EdsBus::program("evolution-source-registry") ||     \
        !::kavro::testing::EdsBus::program("evolution-calendar-factory")) {    \
      if (::kavro::testing::running_under_ci()) {                              \
        FAIL() << "evolution-data-server is missing (install the packages in " \
                  "scripts/packages.txt)";                                     \
      }                                                                        \
      GTEST_SKIP() << "evolution-data-server is not installed";                \
    }                                                                          \
  } while (0)

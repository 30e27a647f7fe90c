// framework/updater.h
// The updater: reads the static update manifest, downloads the package of
// this platform, checks its minisign signature against the configured public
// key, and replaces the program's self-contained install folder with the
// package's content. Nothing is installed unless the signature checked; a
// program installed by a package manager is never touched (updates come
// through that manager).
//
// The update manifest (`/updates/latest.json`):
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-03-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../kavro-1.2.0.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
// The package is a tar archive (compressed or not) holding the install
// folder's content, the program at the same place as now (bin/kavro-desk).
//
//   Updater updater(settings);
//   KAVRO_ASSIGN_OR_RETURN(std::optional<UpdateInfo> update, updater.check());
//   if (update) {
//     KAVRO_ASSIGN_OR_RETURN(DownloadedUpdate got, updater.download(*update, progress));
//     KAVRO_RETURN_IF_ERROR(updater.install(got));   // then restart
//   }
//
// Every call blocks (network, files, the tar program): run it on the
// blocking pool. An Updater holds only its settings; calls may run from any
// thread, but two installs must not overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/status.h"
#include "manifest/app_context.h"

namespace kavro::framework {

// Where the running program lives, and who manages that place.
struct Installation {
  std::filesystem::path root;                  // the install folder
  std::filesystem::path executable;            // relative to root: "bin/kavro-desk"
  std::optional<std::string> package_manager;  // "dpkg", "rpm", "the system", ...
  // The program sits in the install layout <root>/bin/<program> and the
  // root holds nothing but this program's files, so the root can be replaced
  // as a whole. A program run from anywhere else (a build folder) or from a
  // prefix it shares (~/.local, /usr/local) is never replaced.
  bool self_contained = false;
};

// Finds which package owns a file ("dpkg", "rpm"), or nothing.
using PackageOwnerQuery = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Asks `dpkg-query -S` and `rpm -qf` (when present).
std::optional<std::string> system_package_owner(const std::filesystem::path& file);

// The install folder of `executable` (the folder above its bin/ folder, or
// its own folder) and whether a package manager owns it: the program is a
// file of an installed package, lies under a system prefix (/usr but not
// /usr/local, /bin, /sbin, /lib), or runs in a Snap or Flatpak sandbox.
Installation detect_installation(const std::filesystem::path& executable,
                                 const PackageOwnerQuery& owner = system_package_owner,
                                 const std::function<const char*(const char*)>& getenv = nullptr);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // base64 of a minisign public-key file
  std::string current_version;         // "1.1.13"
  std::string target;                  // the manifest's platform key: "linux-x86_64"
  Installation installation;
  HttpClientOptions http;
  uint64_t max_manifest_bytes = uint64_t{1} << 20;
  uint64_t max_package_bytes = uint64_t{1} << 30;
  std::string tar_program = "tar";
};

// The settings of this program: endpoints and key from the configuration
// (KAVRO_UPDATE_BASE_URL moves the endpoint to "<base>/updates/latest.json"),
// the version, this platform, and `installation`.
UpdaterSettings updater_settings(const manifest::AppContext& context, Installation installation,
                                 const std::function<const char*(const char*)>& getenv = nullptr);

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;   // pub_date
  std::optional<std::string> notes;  // the release notes
  std::string url;
  std::string signature;  // base64 of the signature file, as in the manifest
  Json raw_json;          // the whole manifest
};

struct DownloadedUpdate {
  UpdateInfo info;
  std::filesystem::path staging;  // a folder beside the install folder, owned by this download
  std::filesystem::path package;  // inside `staging`, signature checked
};

using UpdateProgress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

// Why downloads and installs are refused for this installation, if they are:
// "Kavro was installed by <manager>; updates come through it", or
// "Kavro runs from <folder>, not from a self-contained installation; it
// cannot update itself".
Status installation_refusal(const Installation& installation);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // The newer version the manifest offers, or nothing (also for a 204
  // answer). Endpoints are tried in order until one answers a valid
  // manifest. Errors: "update check failed: <cause>".
  Result<std::optional<UpdateInfo>> check(const std::atomic<bool>* cancel = nullptr) const;

  // Downloads the package into a fresh staging folder beside the install
  // folder and checks its signature; on any failure the folder is removed.
  Result<DownloadedUpdate> download(const UpdateInfo& update, const UpdateProgress& progress = {},
                                    const std::atomic<bool>* cancel = nullptr) const;

  // Unpacks the package and swaps it in for the install folder (the old one
  // comes back when the swap fails). The staging folder is removed.
  Status install(const DownloadedUpdate& update) const;

  // Removes a download that will not be installed.
  static void discard(const DownloadedUpdate& update);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<std::optional<UpdateInfo>> check_endpoint(const std::string& url,
                                                   const std::atomic<bool>* cancel) const;

  const UpdaterSettings settings_;
};

// Semantic-version precedence: negative, zero or positive as a < b, a == b,
// a > b. Build metadata is ignored. A leading "v" is accepted.
Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace kavro::framework

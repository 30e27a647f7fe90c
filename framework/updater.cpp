// framework/updater.cpp
#include "framework/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/app_identity.h"
#include "base/app_paths.h"
#include "base/encoding.h"
#include "base/json_parse.h"
#include "base/os_error.h"
#include "base/process.h"
#include "framework/updater_signature.h"
#include "manifest/app_config.h"
#include "manifest/semver.h"

namespace kavro::framework {
namespace {

namespace fs = std::filesystem;

// Upper bound on the tar run in install; a slower unpack fails that install.
constexpr std::chrono::minutes kUnpackLimit{10};
// Combined with the process id in sibling(), so two staging or backup names made in one process
// never collide, even from different threads, since fetch_add is atomic.
std::atomic<uint64_t> staging_sequence{0};

// A null `getenv` falls back to the process environment; callers can pass their own lookup to
// control what SNAP, FLATPAK_ID or KAVRO_UPDATE_BASE_URL read as.
const char* read_env(const std::function<const char*(const char*)>& getenv, const char* name) {
  return getenv ? getenv(name) : std::getenv(name);
}

// Compares whole path components, not characters: under("/usr/lib/x", "/usr") is true,
// under("/usrx", "/usr") is false, and a path counts as under itself.
bool under(const fs::path& path, const fs::path& prefix) {
  auto [p, _] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  return p == prefix.end();
}

// True when the install layout under `root` holds nothing but this program's
// own files (folders that do not exist hold nothing). A prefix shared with
// other programs and with the user's data, such as ~/.local or /usr/local, is
// never replaced as a whole.
bool holds_only_this_program(const fs::path& root, const fs::path& program) {
  // The first component of this path is allowed directly in the root, and its last component is
  // allowed in its parent folder; the contents of the private folder itself are never inspected.
  const fs::path private_dir = kPrivateFilesDir;  // "lib/kavro"
  // Each entry pairs a folder, relative to root, with the only names allowed directly inside it;
  // deeper folders such as share/icons/hicolor are not walked.
  const std::vector<std::pair<fs::path, std::vector<fs::path>>> layout = {
      {"", {"bin", *private_dir.begin(), "share"}},          {"bin", {program}},
      {private_dir.parent_path(), {private_dir.filename()}}, {"share", {"applications", "icons"}},
      {"share/applications", {"kavro-desk.desktop"}},        {"share/icons", {"hicolor"}},
  };
  for (const auto& [folder, own] : layout) {
    std::error_code ec;
    fs::directory_iterator it(root / folder, ec);
    if (ec) {
      // A missing folder is skipped, so a root without share/ still qualifies; any other open
      // error counts as foreign content.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // One unexpected name, such as a user's file in bin/, marks the root as shared.
      if (std::find(own.begin(), own.end(), it->path().filename()) == own.end()) return false;
    }
    // A read error part-way through the listing is treated like foreign content.
    if (ec) return false;
  }
  return true;
}

// A sibling of the install folder, unique to this process and call.
fs::path sibling(const fs::path& root, const std::string& what) {
  // The name sits in the install folder's parent so the renames in install stay on one filesystem;
  // e.g. root /opt/kavro, pid 4242, sequence 0 gives /opt/.kavro.update-4242-0.
  return root.parent_path() /
         ("." + root.filename().string() + "." + what + "-" + std::to_string(::getpid()) + "-" +
          std::to_string(staging_sequence.fetch_add(1)));
}

// A key that is absent or not a string both give nothing, so "version": 1 reads as missing.
std::optional<std::string> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Strips a single leading v or V only: "vv1" becomes "v1".
std::string_view without_v(std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
    version.remove_prefix(1);
  }
  return version;
}

// Pre-release identifiers compared as semantic versioning orders them.
int compare_pre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  // Keeps empty pieces: "rc..1" splits into "rc", "", "1".
  const auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      // When no dot is left, dot is npos and substr takes the rest of the string.
      parts.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  const auto numeric = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::vector<std::string> pa = split(a), pb = split(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (pa[i] == pb[i]) continue;
    const bool na = numeric(pa[i]), nb = numeric(pb[i]);
    if (na && nb) {
      // Digit strings are ranked by length first, then text, so no number is parsed: "9" vs "10"
      // gives -1.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      return pa[i] < pb[i] ? -1 : 1;
    }
    // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
    if (na != nb) return na ? -1 : 1;
    return pa[i] < pb[i] ? -1 : 1;
  }
  // With all shared pieces equal, the longer list ranks higher: "alpha" < "alpha.1".
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  // A version that does not parse returns the parser's error instead of an order.
  KAVRO_ASSIGN_OR_RETURN(manifest::SemVer va, manifest::parse_semver(without_v(a)));
  KAVRO_ASSIGN_OR_RETURN(manifest::SemVer vb, manifest::parse_semver(without_v(b)));
  // The first differing core number decides: 1.2.0 vs 1.10.0 gives -1 since 2 < 10.
  for (auto [x, y] : {std::pair{va.major, vb.major}, std::pair{va.minor, vb.minor},
                      std::pair{va.patch, vb.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // Pre-release tags matter only when the cores match: 1.2.0-rc.1 vs 1.2.0 gives -1.
  return compare_pre(va.pre, vb.pre);
}

// Returns the first manager whose query ran and exited successfully; a tool that cannot be started
// or that does not know the file just moves on to the next.
std::optional<std::string> system_package_owner(const fs::path& file) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
      {"dpkg", {"dpkg-query", "-S", file.string()}}, {"rpm", {"rpm", "-qf", file.string()}}};
  for (const auto& [manager, argv] : queries) {
    ProcessOptions options;
    options.argv = argv;
    options.timeout = std::chrono::seconds(20);
    Result<ProcessOutput> ran = run_process(options);
    if (ran.ok() && ran->status.success()) return manager;
  }
  return std::nullopt;
}

Installation detect_installation(const fs::path& executable, const PackageOwnerQuery& owner,
                                 const std::function<const char*(const char*)>& getenv) {
  Installation found;
  const fs::path folder = executable.parent_path();
  // Self-contained only when the program's folder is named bin and its parent holds nothing else;
  // e.g. /opt/kavro/bin/kavro-desk gives root /opt/kavro and executable bin/kavro-desk.
  found.self_contained = folder.filename() == "bin" && folder.has_parent_path() &&
                         holds_only_this_program(folder.parent_path(), executable.filename());
  found.root = found.self_contained ? folder.parent_path() : folder;
  found.executable = executable.lexically_relative(found.root);
  // Checked in this order: Snap, then Flatpak, then the owner query; an empty variable counts as
  // unset, and a null `owner` skips the query.
  if (const char* snap = read_env(getenv, "SNAP"); snap != nullptr && *snap != '\0') {
    found.package_manager = "snap";
  } else if (const char* flatpak = read_env(getenv, "FLATPAK_ID");
             flatpak != nullptr && *flatpak != '\0') {
    found.package_manager = "flatpak";
  } else if (owner) {
    found.package_manager = owner(executable);
  }
  if (!found.package_manager) {
    // /usr/local/bin/kavro-desk normally fails the self-contained test, so its root is
    // /usr/local/bin, which is under /usr but also under /usr/local, and is not a system prefix.
    const bool system_prefix = (under(found.root, "/usr") && !under(found.root, "/usr/local")) ||
                               found.root == "/" || under(found.root, "/bin") ||
                               under(found.root, "/sbin") || under(found.root, "/lib");
    if (system_prefix) found.package_manager = "the system's package manager";
  }
  return found;
}

UpdaterSettings updater_settings(const manifest::AppContext& context, Installation installation,
                                 const std::function<const char*(const char*)>& getenv) {
  UpdaterSettings settings;
  settings.endpoints = context.updater.endpoints;
  if (const char* base = read_env(getenv, "KAVRO_UPDATE_BASE_URL");
      base != nullptr && *base != '\0') {
    std::string text = base;
    while (!text.empty() && text.back() == '/') text.pop_back();
    settings.endpoints = {text + "/updates/latest.json"};
  }
  settings.public_key = context.updater.public_key;
  settings.current_version = manifest::format_semver(context.version);
  settings.target = runtime_platform_dir();
  settings.installation = std::move(installation);
  settings.http.user_agent = std::string(manifest::kPackageName) + "/" + settings.current_version;
  settings.http.connect_timeout = std::chrono::seconds(20);
  settings.http.idle_timeout = std::chrono::seconds(60);
  return settings;
}

Status installation_refusal(const Installation& installation) {
  const std::string product = manifest::kProductName;
  // Checked before self_contained, so a packaged program always gets the manager message.
  if (installation.package_manager) {
    return FailedPrecondition(product + " was installed by " + *installation.package_manager +
                              "; updates come through it");
  }
  if (!installation.self_contained) {
    return FailedPrecondition(product + " runs from " + installation.root.string() +
                              ", not from a self-contained installation; it cannot update itself");
  }
  return Status::Ok();
}

Result<std::optional<UpdateInfo>> Updater::check(const std::atomic<bool>* cancel) const {
  // Only a package manager stops a check; a non-self-contained program may still look for updates
  // but download and install refuse it.
  if (settings_.installation.package_manager) {
    return installation_refusal(settings_.installation);
  }
  // Returned with its prefix when the endpoint list is empty.
  Status last = Error("no update endpoint is configured");
  for (const std::string& url : settings_.endpoints) {
    Result<std::optional<UpdateInfo>> answer = check_endpoint(url, cancel);
    // The first endpoint that answers wins, even with "no update"; only the last failure is
    // reported when all fail.
    if (answer.ok()) return answer;
    last = answer.status();
  }
  return last.with_prefix("update check failed: ");
}

Result<std::optional<UpdateInfo>> Updater::check_endpoint(const std::string& url,
                                                          const std::atomic<bool>* cancel) const {
  HttpClientOptions options = settings_.http;
  // Caps the manifest body, 1 MiB by default, separately from the package limit.
  options.max_body_bytes = settings_.max_manifest_bytes;
  HttpRequest request{.url = url, .headers = {{"Accept", "application/json"}}, .cancel = cancel};
  KAVRO_ASSIGN_OR_RETURN(HttpResponse response, HttpClient(options).fetch(request));
  if (response.head.status == 204) return std::optional<UpdateInfo>();
  if (response.head.status < 200 || response.head.status > 299) {
    return Unavailable(http_status_text(response.head));
  }
  const auto invalid = [](const std::string& why) {
    return InvalidArgument("invalid update manifest: " + why);
  };
  Result<Json> parsed = parse_json(response.body);
  // A too-deep document keeps its own message; any other parse failure becomes a null Json and is
  // reported as "not a JSON object".
  if (is_json_too_deep(parsed.status())) return invalid(parsed.error());
  const Json manifest = parsed.ok() ? std::move(*parsed) : Json();
  if (!manifest.is_object()) return invalid("not a JSON object");
  std::optional<std::string> version = optional_string(manifest, "version");
  if (!version) return invalid("`version` is missing");
  Result<int> order = compare_versions(*version, settings_.current_version);
  if (!order.ok()) return invalid("`version`: " + order.error());
  // An equal or older version is "no update", and then `platforms` is never examined.
  if (*order <= 0) return std::optional<UpdateInfo>();
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return invalid("`platforms` is missing");
  }
  auto entry = platforms->find(settings_.target);
  if (entry == platforms->end() || !entry->is_object()) {
    return invalid("no package for " + settings_.target);
  }
  UpdateInfo info;
  info.current_version = settings_.current_version;
  info.version = std::string(without_v(*version));
  info.date = optional_string(manifest, "pub_date");
  info.notes = optional_string(manifest, "notes");
  std::optional<std::string> package_url = optional_string(*entry, "url");
  std::optional<std::string> signature = optional_string(*entry, "signature");
  if (!package_url || !signature) {
    return invalid("the package for " + settings_.target + " lacks `url` or `signature`");
  }
  info.url = *package_url;
  info.signature = *signature;
  info.raw_json = manifest;
  return std::optional<UpdateInfo>(std::move(info));
}

Result<DownloadedUpdate> Updater::download(const UpdateInfo& update, const UpdateProgress& progress,
                                           const std::atomic<bool>* cancel) const {
  const Installation& installation = settings_.installation;
  KAVRO_RETURN_IF_ERROR(installation_refusal(installation));
  // Key and signature are decoded before any folder is made or byte downloaded, so malformed input
  // leaves nothing behind.
  Result<MinisignPublicKey> key = decode_minisign_public_key(settings_.public_key);
  if (!key.ok()) return key.status().with_prefix("the updater's public key is unusable: ");
  Result<std::string> signature_text = base64_decode(update.signature);
  if (!signature_text.ok()) {
    return InvalidArgument("the update's signature is unreadable: " + signature_text.error());
  }
  Result<MinisignSignature> signature = parse_minisign_signature(*signature_text);
  if (!signature.ok())
    return signature.status().with_prefix("the update's signature is unreadable: ");

  DownloadedUpdate got;
  got.info = update;
  got.staging = sibling(installation.root, "update");
  // mkdir fails rather than reuse an existing folder; 0700 keeps the staging private to the user.
  if (::mkdir(got.staging.c_str(), 0700) != 0) {
    return os_error(errno).with_prefix("cannot prepare the update next to " +
                                       installation.root.string() + ": ");
  }
  got.package = got.staging / "package";
  HttpClientOptions options = settings_.http;
  options.max_body_bytes = settings_.max_package_bytes;
  DownloadOptions download;
  download.mode = 0600;
  download.on_progress = progress;
  HttpOutcome outcome = HttpClient(options).download_to_file({.url = update.url, .cancel = cancel},
                                                             got.package, download);
  if (!outcome.ok()) {
    // Removes the staging folder together with any partial package.
    discard(got);
    return outcome.error.with_prefix("download the update: ");
  }
  // Checks the bytes as written on disk, the same file install later unpacks.
  Status verified = verify_minisign_file(*key, *signature, got.package);
  if (!verified.ok()) {
    discard(got);
    return verified.with_prefix("the update's signature is not valid: ");
  }
  return got;
}

Status Updater::install(const DownloadedUpdate& update) const {
  const Installation& installation = settings_.installation;
  KAVRO_RETURN_IF_ERROR(installation_refusal(installation));
  // Its destructor runs on every return after the refusal check, success included; after a
  // successful swap only the package is left in staging to remove.
  struct Cleanup {
    const DownloadedUpdate& update;
    ~Cleanup() { discard(update); }
  } cleanup{update};

  // Unpacked inside staging, beside the install folder, so the rename below moves it without
  // copying.
  const fs::path unpacked = update.staging / "root";
  if (::mkdir(unpacked.c_str(), 0755) != 0)
    return os_error(errno).with_prefix("unpack the update: ");
  ProcessOptions tar;
  // --no-same-owner makes the extracted files belong to the running user rather than to owners
  // recorded in the archive.
  tar.argv = {settings_.tar_program, "-x", "-f", update.package.string(), "-C", unpacked.string(),
              "--no-same-owner"};
  tar.timeout = kUnpackLimit;
  Result<ProcessOutput> ran = run_process(tar);
  if (!ran.ok()) return ran.status().with_prefix("unpack the update: ");
  if (!ran->status.success()) {
    return Error("unpack the update: tar " + ran->status.describe() + ": " +
                 stderr_tail(ran->stderr_text));
  }
  struct stat st;
  const fs::path program = unpacked / installation.executable;
  // lstat rejects a symlink at the program's place; it must be a regular file with the owner's
  // execute bit.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return FailedPrecondition("the update package holds no program at " +
                              installation.executable.string());
  }
  // Swap the folders: the old one steps aside, the new one takes its name,
  // and the old one comes back if that fails.
  const fs::path old = sibling(installation.root, "old");
  // If this first rename fails nothing has moved yet, and the cleanup still removes staging.
  if (::rename(installation.root.c_str(), old.c_str()) != 0) {
    return os_error(errno).with_prefix("cannot replace " + installation.root.string() + ": ");
  }
  if (::rename(unpacked.c_str(), installation.root.c_str()) != 0) {
    Status failed =
        os_error(errno).with_prefix("cannot replace " + installation.root.string() + ": ");
    (void)::rename(old.c_str(), installation.root.c_str());
    return failed;
  }
  std::error_code ec;
  fs::remove_all(old, ec);  // the running program keeps its open files
  return Status::Ok();
}

// A default DownloadedUpdate has an empty staging path and is ignored; remove_all errors are
// swallowed.
void Updater::discard(const DownloadedUpdate& update) {
  if (update.staging.empty()) return;
  std::error_code ec;
  fs::remove_all(update.staging, ec);
}

}  // namespace kavro::framework

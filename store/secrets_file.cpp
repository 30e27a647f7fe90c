// store/secrets_file.cpp
#include "store/secrets_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/unique_fd.h"
#include "store/json_text.h"

namespace kavro::secrets {
namespace fs = std::filesystem;
namespace {

using SecretMap = std::map<std::string, std::string>;

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Refuses anything that is not ours alone: another owner, or any group or
// other permission bit.
Status check_owner_only(const struct stat& st, const fs::path& path) {
  if (st.st_uid != ::geteuid()) {
    return storage_unavailable(path_to_text(path) + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    return storage_unavailable(path_to_text(path) + " is open to other users (mode " +
                               mode_text(st.st_mode) +
                               "); it must be accessible by its owner only");
  }
  return Status::Ok();
}

// The folder, opened without following a link, checked and locked.
Result<UniqueFd> open_folder(const fs::path& folder, bool create, int lock) {
  if (create) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return storage_failure(os_error(ec).message());
    // Exactly 0700 whatever the umask (chmod is not masked). An existing
    // folder is never changed: the check below refuses it if it is looser.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      if (::chmod(folder.c_str(), 0700) != 0) return storage_failure(os_error_text(errno));
    } else if (errno != EEXIST) {
      return storage_failure(os_error_text(errno));
    }
  }
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return UniqueFd();  // no store yet
    return storage_unavailable(path_to_text(folder) + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return storage_failure(os_error_text(errno));
  KAVRO_RETURN_IF_ERROR(check_owner_only(st, folder));
  if (retry_on_eintr([&] { return ::flock(fd.get(), lock); }) != 0) {
    return storage_failure(os_error_text(errno));
  }
  return fd;
}

// The map in the folder open as `dir`; empty when there is no file yet.
Result<SecretMap> read_map(int dir, const fs::path& file) {
  UniqueFd fd(retry_on_eintr(
      [&] { return ::openat(dir, kSecretFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return SecretMap();
    return storage_unavailable(path_to_text(file) + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return storage_failure(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return storage_unavailable(path_to_text(file) + " is not a file");
  KAVRO_RETURN_IF_ERROR(check_owner_only(st, file));
  std::string text;
  if (Status read = read_all(fd.get(), text); !read.ok()) return storage_failure(read.message());
  // The reader's own message may quote the text, so it is not passed on.
  const Status unreadable = storage_failure(
      path_to_text(file) + " does not hold a JSON object of texts; it is left as it is");
  Result<Json> json = store::parse_json_text(text);
  if (!json.ok() || !json->is_object()) return unreadable;
  SecretMap map;
  for (const auto& [account, secret] : json->items()) {
    if (!secret.is_string()) return unreadable;
    map.emplace(account, secret.get<std::string>());
  }
  return map;
}

// Replaces the file crash-safely through the open folder, so that the file
// lands in the folder that was checked even if its path is changed meanwhile.
Status write_map(int dir, const SecretMap& map) {
  Json json = Json::object();
  for (const auto& [account, secret] : map) json[account] = secret;
  fs::path through = fs::path("/proc/self/fd") / std::to_string(dir) / kSecretFileName;
  Status written = atomic_write(through, store::pretty_json(json), 0600);
  if (!written.ok()) return storage_failure(written.message());
  return Status::Ok();
}

}  // namespace

SecretFileBackend::SecretFileBackend(fs::path folder)
    : folder_(std::move(folder)), file_(folder_ / kSecretFileName) {}

Result<std::optional<std::string>> SecretFileBackend::read(std::string_view account) {
  KAVRO_ASSIGN_OR_RETURN(UniqueFd dir, open_folder(folder_, /*create=*/false, LOCK_SH));
  if (!dir.valid()) return std::optional<std::string>();
  KAVRO_ASSIGN_OR_RETURN(SecretMap map, read_map(dir.get(), file_));
  auto it = map.find(std::string(account));
  if (it == map.end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

Status SecretFileBackend::write(std::string_view account, std::string_view secret) {
  KAVRO_ASSIGN_OR_RETURN(UniqueFd dir, open_folder(folder_, /*create=*/true, LOCK_EX));
  if (!dir.valid()) return storage_failure(os_error_text(ENOENT));
  KAVRO_ASSIGN_OR_RETURN(SecretMap map, read_map(dir.get(), file_));
  map[std::string(account)] = std::string(secret);
  return write_map(dir.get(), map);
}

Status SecretFileBackend::erase(std::string_view account) {
  KAVRO_ASSIGN_OR_RETURN(UniqueFd dir, open_folder(folder_, /*create=*/false, LOCK_EX));
  if (!dir.valid()) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(SecretMap map, read_map(dir.get(), file_));
  if (map.erase(std::string(account)) == 0) return Status::Ok();
  return write_map(dir.get(), map);
}

}  // namespace kavro::secrets

// notes/cloud/sync_gate.cpp
#include "notes/cloud/sync_gate.h"

#include <map>
#include <memory>
#include <string>

namespace kavro::notes::cloud {

namespace {

struct FolderLocks {
  std::mutex gate;
  std::mutex pass;
};

FolderLocks& locks_of(const std::filesystem::path& cloud_root) {
  // One entry per folder for the life of the process; entries are never
  // removed, so a returned mutex stays valid.
  static std::mutex table_mu;  // guards locks
  static std::map<std::string, std::unique_ptr<FolderLocks>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(cloud_root, ec);
  if (ec) key = cloud_root;
  std::lock_guard lock(table_mu);
  std::unique_ptr<FolderLocks>& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<FolderLocks>();
  return *slot;
}

}  // namespace

std::unique_lock<std::mutex> lock_sync_gate(const std::filesystem::path& cloud_root) {
  return std::unique_lock<std::mutex>(locks_of(cloud_root).gate);
}

std::unique_lock<std::mutex> try_lock_sync_gate(const std::filesystem::path& cloud_root) {
  return std::unique_lock<std::mutex>(locks_of(cloud_root).gate, std::try_to_lock);
}

std::unique_lock<std::mutex> lock_sync_pass(const std::filesystem::path& cloud_root) {
  return std::unique_lock<std::mutex>(locks_of(cloud_root).pass);
}

}  // namespace kavro::notes::cloud

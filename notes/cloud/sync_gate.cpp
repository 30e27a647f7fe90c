// notes/cloud/sync_gate.cpp
#include "notes/cloud/sync_gate.h"

#include <map>
#include <memory>
#include <string>

namespace kavro::notes::cloud {

namespace {

std::mutex& sync_gate_of(const std::filesystem::path& cloud_root) {
  // One entry per folder for the life of the process; entries are never
  // removed, so a returned mutex stays valid.
  static std::mutex table_mu;  // guards gates
  static std::map<std::string, std::unique_ptr<std::mutex>> gates;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(cloud_root, ec);
  if (ec) key = cloud_root;
  std::mutex* gate = nullptr;
  {
    std::lock_guard lock(table_mu);
    std::unique_ptr<std::mutex>& slot = gates[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    gate = slot.get();
  }
  return *gate;
}

}  // namespace

std::unique_lock<std::mutex> lock_sync_gate(const std::filesystem::path& cloud_root) {
  return std::unique_lock<std::mutex>(sync_gate_of(cloud_root));
}

std::unique_lock<std::mutex> try_lock_sync_gate(const std::filesystem::path& cloud_root) {
  return std::unique_lock<std::mutex>(sync_gate_of(cloud_root), std::try_to_lock);
}

}  // namespace kavro::notes::cloud

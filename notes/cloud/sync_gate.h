// notes/cloud/sync_gate.h
// The sync gate: one mutex per cloud state folder (in practice one for the
// process). A sync pass holds it from before it reads the account files
// until it has written them back and merged into the note store; the local
// change hooks hold it around their read-modify-write of the same files, so
// neither side loses the other's change. Not recursive: never take it twice.
#pragma once

#include <filesystem>
#include <mutex>

namespace kavro::notes::cloud {

// The gate of the cloud state folder `cloud_root` (keyed by its text).
std::unique_lock<std::mutex> lock_sync_gate(const std::filesystem::path& cloud_root);
// The same without waiting: the lock owns the gate only when it was free.
std::unique_lock<std::mutex> try_lock_sync_gate(const std::filesystem::path& cloud_root);

}  // namespace kavro::notes::cloud

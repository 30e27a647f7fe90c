// notes/cloud/sync_gate.h
// The locks of one cloud state folder (in practice one pair for the
// process). The sync gate guards the account files and the note store
// against lost updates: a sync pass holds it only while it reads the files
// or commits what it fetched (never while it waits for the service), and
// the local change hooks hold it around their read-modify-write of the same
// files, so neither side loses the other's change and a save waits at most
// for one local commit. The pass lock keeps passes from overlapping; it is
// held for a whole pass and always taken before the gate. Neither is
// recursive: never take one twice.
#pragma once

#include <filesystem>
#include <mutex>

namespace kavro::notes::cloud {

// The gate of the cloud state folder `cloud_root` (keyed by its text).
std::unique_lock<std::mutex> lock_sync_gate(const std::filesystem::path& cloud_root);
// The same without waiting: the lock owns the gate only when it was free.
std::unique_lock<std::mutex> try_lock_sync_gate(const std::filesystem::path& cloud_root);
// The pass lock of the same folder.
std::unique_lock<std::mutex> lock_sync_pass(const std::filesystem::path& cloud_root);

}  // namespace kavro::notes::cloud

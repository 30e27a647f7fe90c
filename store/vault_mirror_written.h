// store/vault_mirror_written.h
// The SHA-256 of every Markdown copy the journal and task mirror wrote, kept
// beside its index in a file of its own ("written-hashes", one lowercase hex
// hash a line, appended to). It outlives a damaged index: when the rebuild
// (store/vault_mirror_rebuild.h) takes a file back, a file whose bytes the
// mirror once wrote is the mirror's, and any other may hold what the user
// added, so it is never deleted. A log that is missing or does not read only
// makes every file the user's.
// Owned by one mirror call, which holds the index store's lock; not shared.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/vault_notes_index.h"

namespace kavro::vault {

inline constexpr char kWrittenHashesFile[] = "written-hashes";

class WrittenHashes {
 public:
  // The log at `file` (read at the first contains()).
  explicit WrittenHashes(std::filesystem::path file);

  // True when the log holds `hash`, or it was added in this call.
  bool contains(std::string_view hash) const;

  // Notes the hash of a copy just written; appended by flush().
  void add(std::string hash);

  // Appends the hashes added since the last flush. A failure is not reported:
  // the copies it names then count as the user's.
  void flush();

  // Once the log is much longer than the index, rewrites it with only the
  // hashes that some row holds as written (a row not taken back), so it does
  // not grow with every edit.
  void prune(const VaultIndex& index);

 private:
  void read() const;

  std::filesystem::path file_;
  std::vector<std::string> pending_;
  mutable std::optional<std::unordered_set<std::string>> known_;
};

}  // namespace kavro::vault

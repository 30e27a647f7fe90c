// store/vault_mirror_written.cpp
#include "store/vault_mirror_written.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

// Each line is a 64-character hex hash plus '\n', so a whole log is a multiple of 65 bytes.
// prune() counts lines as size / 65.
constexpr size_t kHashChars = 64;
constexpr size_t kLineBytes = kHashChars + 1;
// The log is pruned once it holds more lines than this many per row (and
// more than kMinLines in all).
constexpr size_t kLinesPerRow = 4;
constexpr size_t kMinLines = 4096;

bool is_hash(std::string_view text) {
  return text.size() == kHashChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The well-formed lines of the log's bytes, in order; a line cut short by an
// interrupted append is skipped.
std::vector<std::string> hashes_in(std::string_view bytes) {
  std::vector<std::string> hashes;
  size_t start = 0;
  // A last line without '\n' is still read when it is a whole hash. Any shorter fragment fails
  // `is_hash` and is skipped.
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    if (is_hash(line)) hashes.emplace_back(line);
    start = end + 1;
  }
  return hashes;
}

}  // namespace

WrittenHashes::WrittenHashes(fs::path file) : file_(std::move(file)) {}

// The log is loaded once. A missing or unreadable log still sets `known_` to empty, so it is not
// read again in this call.
void WrittenHashes::read() const {
  if (known_) return;
  known_.emplace();
  Result<std::optional<std::string>> bytes = read_whole_file(file_);
  if (!bytes.ok() || !bytes->has_value()) return;
  for (std::string& hash : hashes_in(**bytes)) known_->insert(std::move(hash));
}

bool WrittenHashes::contains(std::string_view hash) const {
  // Hashes added in this call are checked first, so they need no read of the log.
  if (std::find(pending_.begin(), pending_.end(), hash) != pending_.end()) return true;
  read();
  return known_->count(std::string(hash)) > 0;
}

void WrittenHashes::add(std::string hash) {
  // Anything that is not a lowercase 64-hex hash is dropped, so every line appended is
  // well-formed.
  if (is_hash(hash)) pending_.push_back(std::move(hash));
}

void WrittenHashes::flush() {
  if (pending_.empty()) return;
  // `pending_` is emptied before the open, so if the open fails those hashes are lost rather than
  // retried.
  std::vector<std::string> lines = std::move(pending_);
  pending_.clear();
  // O_NOFOLLOW makes the open fail if the log path is a symlink. The 0600 mode applies only when
  // the log is created.
  UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  struct stat st {};
  std::string bytes;
  // After an append cut short, the next line starts on a line of its own.
  if (::fstat(fd.get(), &st) == 0 && st.st_size % kLineBytes != 0) bytes += '\n';
  for (const std::string& hash : lines) {
    bytes += hash;
    bytes += '\n';
    // Only a log already loaded is updated here; otherwise read() later finds these hashes in the
    // file.
    if (known_) known_->insert(hash);
  }
  (void)write_all(fd.get(), bytes);
}

void WrittenHashes::prune(const VaultIndex& index) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return;
  const size_t lines = static_cast<size_t>(st.st_size) / kLineBytes;
  // Example: 1000 rows allow max(4096, 4000) = 4096 lines, while 5000 rows allow 20000.
  if (lines <= std::max(kMinLines, kLinesPerRow * index.rows().size())) return;
  Result<std::optional<std::string>> bytes = read_whole_file(file_);
  if (!bytes.ok() || !bytes->has_value()) return;
  std::unordered_set<std::string> held;
  for (const Json& row : index.rows()) {
    const std::string id = json_text(row, "id");
    // Only rows with an id that were not taken back keep their hash.
    if (!id.empty() && !index.taken_back(id)) held.insert(json_text(row, "hash"));
  }
  std::string kept;
  std::unordered_set<std::string> seen;
  for (std::string& hash : hashes_in(**bytes)) {
    // The first copy of each kept hash stays, in log order; repeats are dropped.
    if (held.count(hash) > 0 && seen.insert(hash).second) kept += hash + '\n';
  }
  // `known_` is cleared only when the rewrite succeeds, so the next contains() reads the new log.
  if (atomic_write(file_, kept, 0600).ok()) known_.reset();
}

}  // namespace kavro::vault

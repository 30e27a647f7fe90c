// shell/log_reading.cpp
#include "shell/log_reading.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/os_error.h"
#include "base/path_text.h"
#include "base/unique_fd.h"

namespace kavro::shell {
namespace fs = std::filesystem;

namespace {

struct Listed {
  fs::path path;
  struct timespec modified {};
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts (1 for anything that is no lead,
// which the validator then refuses or accepts on its own).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// How much of `bytes` ends on a whole sequence: a sequence cut off at the end
// is left for the next read.
size_t complete_prefix(std::string_view bytes) {
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const size_t at = bytes.size() - back;
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (is_continuation(c)) continue;
    return sequence_length(c) > back ? at : bytes.size();
  }
  return bytes.size();
}

// The last `keep` bytes of a regular file that is valid UTF-8 throughout,
// and how many bytes it held; nothing when it cannot be read or is not UTF-8.
// The file is read in pieces, so its size costs no memory.
struct FileEnd {
  std::string bytes;
  uint64_t length = 0;
};

std::optional<FileEnd> read_valid_end(const fs::path& path, uint64_t keep) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileEnd end;
  std::string pending;  // an incomplete sequence at the end of the last piece
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof(buffer)); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    end.length += static_cast<uint64_t>(n);
    pending.append(buffer, static_cast<size_t>(n));
    const size_t whole = complete_prefix(pending);
    if (!is_valid_utf8(std::string_view(pending).substr(0, whole))) return std::nullopt;
    pending.erase(0, whole);
    end.bytes.append(buffer, static_cast<size_t>(n));
    if (end.bytes.size() > keep) end.bytes.erase(0, end.bytes.size() - keep);
  }
  if (!pending.empty()) return std::nullopt;  // ends inside a sequence
  return end;
}

// The entry's own size as the file system reports it; 0 when unknown.
uint64_t entry_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool is_log_file_name(std::string_view name) {
  std::string lower = utf8_lossy(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  constexpr std::string_view kPrefix = "kavro";
  constexpr std::string_view kSuffix = ".log";
  return lower.size() >= kSuffix.size() && lower.compare(0, kPrefix.size(), kPrefix) == 0 &&
         lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::vector<fs::path> diagnostics_log_files(const fs::path& dir) {
  std::vector<Listed> listed;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> closer(handle, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_log_file_name(name)) continue;
    Listed item;
    item.path = dir / std::string(name);
    struct stat st {};
    // The key is zero when the time cannot be read or lies before the epoch.
    if (::lstat(item.path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      item.modified = st.st_mtim;
    }
    listed.push_back(std::move(item));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
  });
  std::vector<fs::path> out;
  out.reserve(listed.size());
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) out.push_back(std::move(it->path));
  return out;
}

Result<OrderedJson> diagnostics_read_logs(const AppPaths& paths,
                                          std::optional<uint64_t> max_bytes) {
  Result<fs::path> dir = paths.log_dir();
  if (!dir.ok()) return Error("resolve log dir: " + dir.error());
  const std::vector<fs::path> files = diagnostics_log_files(*dir);
  const uint64_t budget = max_bytes ? std::min(*max_bytes, kMaxLogTailBytes) : kDefaultLogTailBytes;

  uint64_t total = 0;
  for (const fs::path& file : files) total += entry_size(file);
  const bool truncated = total > budget;  // decided before anything is read

  std::vector<std::string> chunks;  // newest first
  uint64_t remaining = budget;
  for (const fs::path& file : files) {
    if (remaining == 0) break;
    std::optional<FileEnd> end = read_valid_end(file, remaining);
    if (!end) continue;  // costs nothing
    const uint64_t take = std::min<uint64_t>(end->length, remaining);
    size_t start =
        end->bytes.size() - static_cast<size_t>(std::min<uint64_t>(take, end->bytes.size()));
    while (start < end->bytes.size() &&
           is_continuation(static_cast<unsigned char>(end->bytes[start]))) {
      ++start;
    }
    chunks.push_back(end->bytes.substr(start));
    remaining -= take;
  }
  std::string tail;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) tail += *it;

  OrderedJson answer = OrderedJson::object();
  answer["dir"] = path_to_text(*dir);
  answer["files"] = files.size();
  answer["tail"] = std::move(tail);
  answer["truncated"] = truncated;
  return answer;
}

Status open_logs_folder(const AppPaths& paths, storage::FolderRevealer& revealer) {
  Result<fs::path> dir = paths.log_dir();
  if (!dir.ok()) return Error("resolve log dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error("create log dir: " + os_error(ec).message());
  return revealer.reveal(*dir);
}

}  // namespace kavro::shell

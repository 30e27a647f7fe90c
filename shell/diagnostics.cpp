// shell/diagnostics.cpp
#include "shell/diagnostics.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/unique_fd.h"
#include "shell/log_reading.h"

namespace kavro::shell {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxAttachmentName = 128;
constexpr int kMaxReportsPerSecond = 1000;

// Creates the folder with all missing parents; the error's own text.
Status make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

// A new folder of its own under `reports` for this second.
Result<fs::path> claim_report_dir(const fs::path& reports, int64_t seconds) {
  // Both folders may already exist, since create_directories reports no error when they do; only a
  // failure to make them stops here, with the OS text and no prefix.
  KAVRO_RETURN_IF_ERROR(make_folders(reports));
  const std::string base = "report-" + std::to_string(seconds);
  // mkdir is the claim itself: it fails with EEXIST when any earlier report already holds the
  // name, so no two reports share a folder. For seconds 1741338303 the first try is
  // "report-1741338303", then "report-1741338303-2", and so on.
  for (int n = 1; n <= kMaxReportsPerSecond; ++n) {
    const fs::path dir = reports / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    // Any other mkdir error, such as ENOTDIR when a file sits at `reports`, stops at once instead
    // of trying further suffixes.
    if (errno != EEXIST) return os_error(errno);
  }
  // Every suffix up to kMaxReportsPerSecond was already taken in this second.
  return os_error(EEXIST);
}

// Creates or replaces a file (never through a link).
Status write_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC replaces the bytes of an existing file, and O_NOFOLLOW makes the open fail when the
  // final component is a symbolic link, so nothing is written through one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return os_error(errno);
  return write_all(fd.get(), bytes);
}

// A regular file's bytes, never through a link; nothing otherwise.
std::optional<std::string> read_regular_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The check runs on the descriptor that is about to be read, so it covers the very file that was
  // opened. A folder or device with a log's name yields nothing.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  if (!read_all(fd.get(), bytes).ok()) return std::nullopt;
  return bytes;
}

// What an `attachments` entry names: its accepted name and the staged file's
// bytes, or why it cannot go with the report ("attachment <entry>: ...").
Result<std::pair<std::string, std::string>> staged_attachment(const fs::path& staging,
                                                              const std::string& entry) {
  // Every refusal quotes the entry as given rather than the reduced name, so the caller can match
  // it to what it sent.
  const auto refuse = [&entry](const std::string& why) {
    return InvalidArgument("attachment " + entry + ": " + why);
  };
  // Only the last component becomes the name. "a/.." gives nothing and is refused here, while
  // "../x" keeps "x" and is then caught by the parent check below.
  std::optional<std::string> name = final_component(entry);
  if (!name || !is_valid_utf8(*name) || !is_accepted_attachment_name(*name)) {
    return refuse("not the name of a staged image");
  }
  // A path elsewhere would silently stand for the staged file of its name.
  const fs::path parent = fs::path(entry).parent_path();
  std::error_code ec;
  // A bare name has an empty parent and always means the staging folder. With a parent, both sides
  // are resolved as far as they exist, so a full path into staging passes, and "../x" or another
  // folder holding a file of the same name is refused.
  if (!parent.empty() && fs::weakly_canonical(parent, ec) != fs::weakly_canonical(staging, ec)) {
    return refuse("only images staged for the report can be attached");
  }
  // The file is opened under staging by the accepted name, never by the entry. O_NOFOLLOW makes a
  // link at that name fail with ELOOP.
  UniqueFd fd(::open((staging / *name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return refuse("no staged image of that name");
    if (errno == ELOOP) return refuse("not a regular file");
    return refuse(os_error(errno).message());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(os_error(errno).message());
  // A folder with an image's name can still be opened read-only, so it is refused here.
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  std::string bytes;
  if (Status read = read_all(fd.get(), bytes); !read.ok()) return refuse(read.message());
  return std::make_pair(std::move(*name), std::move(bytes));
}

int64_t whole_seconds(const Clock& clock) {
  // A clock before the epoch is clamped to 0, so the folder name never has a minus sign. For
  // example, -5 s gives "report-0".
  const auto since = clock.wall_now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

bool is_accepted_attachment_name(std::string_view name) {
  // Each byte must be in the ASCII set, so any byte of a multi-byte UTF-8 character fails the
  // check.
  if (name.empty() || name.size() > kMaxAttachmentName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // The report's own entries are never replaced by a copy.
  return name != "report.md" && name != "logs";
}

std::optional<std::string> final_component(std::string_view path) {
  std::optional<std::string> last;
  size_t start = 0;
  // Using `<=` visits the part after the last slash even when it is empty. Empty and "." parts are
  // skipped, so "a/b/." passes "a", "b", "." and keeps "b".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = slash + 1;
  }
  // Only a final ".." is refused; an earlier one, as in "../x", still leaves "x".
  if (last == "..") return std::nullopt;
  return last;
}

std::string mask_home(std::string_view text, const std::optional<std::string>& home) {
  std::string out(text);
  if (!home) return out;
  std::string_view needle = *home;
  while (!needle.empty() && needle.back() == '/') needle.remove_suffix(1);
  if (needle.empty()) return out;
  std::string masked;
  size_t at = 0;
  // This is a plain substring search, not a match by component. With home "/home/al", the text
  // "/home/alice/x" becomes "~ice/x". The search resumes after each hit, so hits never overlap.
  for (size_t hit = out.find(needle); hit != std::string::npos; hit = out.find(needle, at)) {
    masked.append(out, at, hit - at);
    masked += "~";
    at = hit + needle.size();
  }
  masked.append(out, at, std::string::npos);
  return masked;
}

std::optional<std::string> home_folder_text() {
  std::string home;
  // An empty HOME counts as unset and falls back to the password database.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // When the entry does not fit the fixed buffer, getpwuid_r fails and the home folder is
    // unknown.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    home = found->pw_dir;
  }
  // A home that is not valid UTF-8 answers nothing, so masking is skipped.
  if (!is_valid_utf8(home)) return std::nullopt;
  return home;
}

Result<OrderedJson> diagnostics_prepare_report(const AppPaths& paths, const Clock& clock,
                                               const std::optional<std::string>& home,
                                               const ReportRequest& request) {
  // The time is read once at the start, and that second names the folder.
  const int64_t seconds = whole_seconds(clock);
  Result<fs::path> app_data = paths.app_data_dir();
  if (!app_data.ok()) return app_data.status();
  KAVRO_RETURN_IF_ERROR(make_folders(*app_data));

  // Every attachment is checked before anything is written: one that cannot
  // go with the report is refused by name, never dropped in silence.
  const fs::path staging = *app_data / "inspirations" / "staging";
  // The staging folder is made even without attachments. A file in its way fails with the bare OS
  // text before any report folder exists.
  KAVRO_RETURN_IF_ERROR(make_folders(staging));
  std::vector<std::pair<std::string, std::string>> attachments;
  // Every attachment is read into memory first. The first refusal returns before `reports` is
  // touched.
  for (const std::string& entry : request.attachments) {
    KAVRO_ASSIGN_OR_RETURN(auto attachment, staged_attachment(staging, entry));
    attachments.push_back(std::move(attachment));
  }

  Result<fs::path> report = claim_report_dir(*app_data / "reports", seconds);
  if (!report.ok()) return Error("create report dir: " + report.error());
  if (Status written = write_file(*report / "report.md", request.markdown); !written.ok()) {
    return Error("write report.md: " + written.message());
  }

  // Accepted names can never be "report.md" or "logs", so these writes cannot replace the report
  // text or the logs folder. When two entries share a final name, the later one's bytes remain.
  for (const auto& [name, bytes] : attachments) {
    if (Status written = write_file(*report / name, bytes); !written.ok()) {
      return Error("write " + name + ": " + written.message());
    }
  }

  if (request.include_logs) {
    Result<fs::path> log_dir = paths.log_dir();
    if (!log_dir.ok()) return Error("resolve log dir: " + log_dir.error());
    const fs::path logs = *report / "logs";
    if (Status made = make_folders(logs); !made.ok()) {
      return Error("create logs dir: " + made.message());
    }
    // Each listed file is copied whole. Any entry that is not a regular file, including a link, is
    // skipped.
    for (const fs::path& file : diagnostics_log_files(*log_dir)) {
      const fs::path name = file.filename();
      if (name.empty()) continue;
      std::optional<std::string> bytes = read_regular_file(file);
      // Bytes are made valid UTF-8 before the home folder is masked. A failed copy of one log does
      // not fail the report.
      if (!bytes) continue;
      (void)write_file(logs / name, mask_home(utf8_lossy(*bytes), home));
    }
  }

  OrderedJson answer = OrderedJson::object();
  // The answer holds only the folder, as text.
  answer["dir"] = path_to_text(*report);
  return answer;
}

}  // namespace kavro::shell

// store/record_store.cpp
#include "store/record_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/time_format.h"
#include "base/unique_fd.h"
#include "store/json_text.h"
#include "store/set_aside.h"
#include "store/unicode_space.h"

namespace kavro::store {
namespace fs = std::filesystem;
namespace {

// "a JSON array, found an object" and the like, for the unreadable-store text.
std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    default:
      return v.is_number() ? "a number" : "another value";
  }
}

// Position of the first non-blank byte, for errors about the whole value.
std::string value_position(std::string_view text) {
  size_t line = 1, column = 1;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++column;
    } else {
      break;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Moves an unreadable store file aside, logs it and builds the failure.
Status preserve_unreadable(const fs::path& path, const std::string& reason, const Clock& clock) {
  std::string head = "Local store " + path_to_text(path) + " is unreadable (" + reason + "); ";
  Result<fs::path> preserved = set_aside(path, clock);
  Status failed = preserved.ok()
                      ? Corruption(head + "preserved as " + path_to_text(*preserved))
                      : Corruption(head + "could not preserve it (" + preserved.error() + ")");
  logging::log_warn("kavro_desk::store", failed.message());
  return failed;
}

// What identifies one version of a store file: a replace gives a new inode,
// a change in place a new size or modification time (to the nanosecond).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Whether the file was changed so lately that another change could still
// carry the same identity: the file system stamps times from a coarse clock
// (a few milliseconds), and a replace may reuse the inode just freed, so two
// versions of equal size written in one tick look alike. A copy read from
// such a file is not trusted; the next read parses the file again (a copy
// this process wrote itself is, see keep_written). This compares the file
// system's own stamp with the real time, not the program's clock.
bool changed_lately(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t age_ns =
      (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
      (now.tv_nsec - st.st_mtim.tv_nsec);
  return age_ns < 100'000'000;  // 100 ms
}

// The parsed records of one version of a store file.
struct Snapshot {
  FileIdentity identity;
  bool trusted = false;  // see changed_lately() and keep_written()
  UniqueFd held;         // of a version this process wrote (see WrittenFile)
  std::vector<Json> records;
  // The written text of each record (pretty_json_element), or none at all
  // (read from a file); an empty text is one not known yet.
  std::vector<std::string> texts;
};

// One store file of this process: its lock and its last parsed version. The
// snapshot is swapped whole (atomically), so plain reads take no lock; a
// writer holds `mu`.
struct StoreFile {
  std::mutex mu;
  std::atomic<std::shared_ptr<Snapshot>> snapshot;
};

// The store file of `path` (keyed by its canonical path). Entries are never
// destroyed: threads may still hold a store lock while the process exits. Each
// thread remembers the entries it found, so a thread that holds a store's
// lock reaches that store's entry without taking the registry's lock.
StoreFile& store_file(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  thread_local std::map<std::string, StoreFile*> known;
  if (auto it = known.find(key.native()); it != known.end()) return *it->second;
  static std::mutex registry_mu;
  static auto* registry =
      new std::map<std::string, std::unique_ptr<StoreFile>>();  // guarded by registry_mu
  StoreFile* found;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = (*registry)[key.native()];
    if (!slot) slot = std::make_unique<StoreFile>();
    found = slot.get();
  }
  known.emplace(key.native(), found);
  return *found;
}

std::shared_ptr<const std::vector<Json>> empty_records() {
  static const auto* empty =
      new std::shared_ptr<const std::vector<Json>>(std::make_shared<const std::vector<Json>>());
  return *empty;
}

// The records of a snapshot, sharing its ownership.
std::shared_ptr<const std::vector<Json>> records_of(std::shared_ptr<Snapshot> snapshot) {
  const std::vector<Json>* records = &snapshot->records;
  return std::shared_ptr<const std::vector<Json>>(std::move(snapshot), records);
}

// Replaces the file with the join of the records' texts (crash-safe).
// `texts` holds a text per record or none; the missing ones are made here.
// Answers the file written.
Result<WrittenFile> write_texts(const fs::path& path, const std::vector<Json>& records,
                                std::vector<std::string>& texts) {
  texts.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (texts[i].empty()) texts[i] = pretty_json_element(records[i]);
  }
  WrittenFile written;
  KAVRO_RETURN_IF_ERROR(atomic_write(path, join_json_elements(texts), 0666, written));
  return written;
}

// Keeps records this process wrote, with their texts, as the parsed copy of
// the file `written`. It is trusted while its descriptor is held: another
// writer's replace, however soon, then has another inode.
void keep_written(StoreFile& file, WrittenFile written, std::vector<Json> records,
                  std::vector<std::string> texts) {
  auto fresh = std::make_shared<Snapshot>();
  fresh->identity = identity_of(written.status);
  fresh->trusted = written.descriptor.valid();
  fresh->held = std::move(written.descriptor);
  fresh->records = std::move(records);
  fresh->texts = std::move(texts);
  file.snapshot.store(std::move(fresh));
}

// write_texts, then keep_written.
Status write_owned(const fs::path& path, std::vector<Json> records,
                   std::vector<std::string> texts) {
  KAVRO_ASSIGN_OR_RETURN(WrittenFile written, write_texts(path, records, texts));
  keep_written(store_file(path), std::move(written), std::move(records), std::move(texts));
  return Status::Ok();
}

// The kept texts of `kept` that serve `records`: those of the records equal
// to kept ones at the start and at the end (a change in the middle, an
// insert or a removal leave both ends); the others empty.
std::vector<std::string> reusable_texts(const std::vector<Json>& records, const Snapshot& kept) {
  std::vector<std::string> texts(records.size());
  if (kept.texts.size() != kept.records.size()) return texts;
  const size_t n = std::min(records.size(), kept.records.size());
  size_t head = 0;
  for (; head < n && same_written_form(records[head], kept.records[head]); ++head) {
    texts[head] = kept.texts[head];
  }
  for (size_t tail = 1; tail <= n - head; ++tail) {
    const size_t i = records.size() - tail, k = kept.records.size() - tail;
    if (!same_written_form(records[i], kept.records[k])) break;
    texts[i] = kept.texts[k];
  }
  return texts;
}

bool has_id(const Json& record, std::string_view id) {
  if (!record.is_object()) return false;
  auto it = record.find("id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The string `createdAt` of a record, or null.
const std::string* created_at(const Json& r) {
  if (!r.is_object()) return nullptr;
  auto it = r.find("createdAt");
  return it != r.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// True when `a` is listed before `b`, which precedes it in the file (see
// list_store): only a strictly newer stamp moves a record up.
bool listed_before(const Json& a, const Json& b) {
  const std::string* ka = created_at(a);
  const std::string* kb = created_at(b);
  return ka != nullptr && (kb == nullptr || *ka > *kb);
}

}  // namespace

Result<fs::path> app_data_dir(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path dir, app.app_data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec);
  return dir;
}

Result<fs::path> local_store_path(const AppPaths& app, std::string_view store) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, app_data_dir(app));
  fs::path folder = data / fs::path(store);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return folder / "index.json";
}

Result<std::shared_ptr<const std::vector<Json>>> read_shared(const fs::path& path,
                                                             const Clock& clock) {
  StoreFile& file = store_file(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno);
    file.snapshot.store(nullptr);
    return empty_records();
  }
  std::shared_ptr<Snapshot> cached = file.snapshot.load();
  if (cached && cached->trusted && cached->identity == identity_of(st)) {
    return records_of(std::move(cached));
  }

  // Read through one descriptor: the identity kept is the one of the bytes read.
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return empty_records();
    return os_error(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  KAVRO_RETURN_IF_ERROR(read_all(fd.get(), bytes));
  fd.reset();
  // The program writes an empty store as "[]", never as an empty file: an
  // empty file is damage, set aside like any file that does not parse. Read
  // as an empty store it made WebDAV sync delete those records on the server
  // and on every other device.
  if (bytes.empty()) return preserve_unreadable(path, "the file is empty", clock);
  // Set aside rather than left in place: left there, ill-formed UTF-8 failed
  // every call on the store, saving included, until the file was removed by
  // hand.
  if (!is_valid_utf8(bytes)) {
    return preserve_unreadable(path, "stream did not contain valid UTF-8", clock);
  }
  auto fresh = std::make_shared<Snapshot>();
  fresh->identity = identity_of(st);
  fresh->trusted = !changed_lately(st);
  if (!is_blank(bytes)) {
    Result<Json> parsed = parse_json_text(bytes);
    if (!parsed.ok()) return preserve_unreadable(path, parsed.error(), clock);
    if (!parsed->is_array()) {
      return preserve_unreadable(
          path, "expected a JSON array, found " + found_text(*parsed) + value_position(bytes),
          clock);
    }
    // Rows that are not objects with a string `id` are kept as they are:
    // listed, written back on every change, never found by an id.
    fresh->records.reserve(parsed->size());
    for (Json& r : *parsed) fresh->records.push_back(std::move(r));
  }
  // Kept unless another thread kept a copy meanwhile (either is right for
  // its own identity; the next read checks again).
  file.snapshot.compare_exchange_strong(cached, fresh);
  return records_of(std::move(fresh));
}

Result<std::vector<Json>> read_array(const fs::path& path, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> records,
                         read_shared(path, clock));
  return *records;
}

Status write_array(const fs::path& path, const std::vector<Json>& records) {
  std::shared_ptr<Snapshot> kept = store_file(path).snapshot.load();
  std::vector<std::string> texts =
      kept ? reusable_texts(records, *kept) : std::vector<std::string>();
  kept.reset();
  return write_owned(path, std::vector<Json>(records), std::move(texts));
}

std::unique_lock<std::mutex> lock_store(const fs::path& path) {
  return std::unique_lock<std::mutex>(store_file(path).mu);
}

std::vector<const Json*> listing_order(const std::vector<Json>& records) {
  std::vector<const std::string*> keys(records.size(), nullptr);
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    order[i] = i;
    keys[i] = created_at(records[i]);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // std::string compares as unsigned bytes: byte order.
    return keys[a] != nullptr && (keys[b] == nullptr || *keys[a] > *keys[b]);
  });
  std::vector<const Json*> sorted;
  sorted.reserve(records.size());
  for (size_t i : order) sorted.push_back(&records[i]);
  return sorted;
}

Result<std::shared_ptr<const std::vector<Json>>> read_store(const AppPaths& app,
                                                            std::string_view store) {
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  return read_shared(path, SystemClock());
}

Result<std::vector<Json>> list_store(const AppPaths& app, std::string_view store) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> records, read_store(app, store));
  std::vector<Json> listed;
  listed.reserve(records->size());
  for (const Json* r : listing_order(*records)) listed.push_back(*r);
  return listed;
}

Result<std::optional<Json>> get_store_value(const AppPaths& app, std::string_view store,
                                            std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> records, read_store(app, store));
  const Json* first = nullptr;
  for (const Json& r : *records) {
    // The first in listing order: the newest stamp, file order among equals.
    if (!has_id(r, id)) continue;
    if (first == nullptr || listed_before(r, *first)) first = &r;
  }
  if (first == nullptr) return std::optional<Json>();
  return std::optional<Json>(*first);
}

RecordEdit::RecordEdit(std::vector<Json>& records, std::vector<std::string>& texts)
    : records_(records), texts_(texts) {
  texts_.resize(records_.size());
}

std::optional<size_t> RecordEdit::find_id(std::string_view id) const {
  for (size_t i = 0; i < records_.size(); ++i) {
    if (has_id(records_[i], id)) return i;
  }
  return std::nullopt;
}

Json& RecordEdit::change(size_t i) {
  texts_.at(i).clear();
  ++changes_;
  return records_.at(i);
}

void RecordEdit::put(Json record) {
  const Json* id = record.is_object() ? json_member(record, "id") : nullptr;
  std::optional<size_t> found =
      id != nullptr && id->is_string() ? find_id(id->get_ref<const std::string&>()) : std::nullopt;
  if (found) {
    change(*found) = std::move(record);
  } else {
    append(std::move(record));
  }
}

void RecordEdit::append(Json record) {
  records_.push_back(std::move(record));
  texts_.emplace_back();
  ++changes_;
}

size_t RecordEdit::remove_if(const std::function<bool(const Json&)>& doomed) {
  size_t kept = 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (doomed(records_[i])) continue;
    if (kept != i) {
      records_[kept] = std::move(records_[i]);
      texts_[kept] = std::move(texts_[i]);
    }
    ++kept;
  }
  const size_t removed = records_.size() - kept;
  records_.resize(kept);
  texts_.resize(kept);
  if (removed > 0) ++changes_;
  return removed;
}

std::vector<Json>& RecordEdit::all() {
  for (std::string& t : texts_) t.clear();
  ++changes_;
  return records_;
}

Status modify_store(const fs::path& path, const Clock& clock,
                    const std::function<Result<bool>(std::vector<Json>& records)>& change) {
  return modify_records(path, clock,
                        [&](RecordEdit& edit) -> Result<bool> { return change(edit.all()); });
}

Status modify_records(const fs::path& path, const Clock& clock,
                      const std::function<Result<bool>(RecordEdit& records)>& change) {
  std::lock_guard lock(store_file(path).mu);
  KAVRO_ASSIGN_OR_RETURN(StoreSession session, StoreSession::open(path, clock));
  Result<bool> changed = change(session.edit());
  if (!changed.ok() || !*changed) return changed.status();
  return session.write();
}

struct StoreSession::State {
  fs::path path;
  StoreFile* file = nullptr;
  std::vector<Json> records;
  std::vector<std::string> texts;
  std::optional<RecordEdit> edit;      // over `records` and `texts`
  std::shared_ptr<Snapshot> taken;     // the parsed copy taken over, if it was
  std::optional<WrittenFile> written;  // the file's version after the last write
  size_t written_changes = 0;          // edit->changes() at that write
};

StoreSession::StoreSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreSession::StoreSession(StoreSession&&) noexcept = default;
StoreSession& StoreSession::operator=(StoreSession&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}
StoreSession::~StoreSession() { finish(); }

Result<StoreSession> StoreSession::open(const fs::path& path, const Clock& clock) {
  StoreFile& file = store_file(path);
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> current,
                         read_shared(path, clock));
  auto state = std::make_unique<State>();
  state->path = path;
  state->file = &file;
  // The parsed copy is taken over when nobody else holds it (after the
  // exchange no reader can take it any more).
  std::shared_ptr<Snapshot> own = file.snapshot.exchange(nullptr);
  if (own && &own->records == current.get() && own.use_count() == 2) {
    current.reset();
    state->records = std::move(own->records);
    state->texts = std::move(own->texts);
    state->taken = std::move(own);
  } else {
    state->records = *current;
    if (own && &own->records == current.get()) state->texts = own->texts;
    current.reset();
    std::shared_ptr<Snapshot> none;
    if (own) file.snapshot.compare_exchange_strong(none, std::move(own));
  }
  state->edit.emplace(state->records, state->texts);
  return StoreSession(std::move(state));
}

const std::vector<Json>& StoreSession::records() const { return state_->records; }

RecordEdit& StoreSession::edit() { return *state_->edit; }

Status StoreSession::write() {
  State& s = *state_;
  KAVRO_ASSIGN_OR_RETURN(WrittenFile written, write_texts(s.path, s.records, s.texts));
  s.written = std::move(written);
  s.written_changes = s.edit->changes();
  return Status::Ok();
}

void StoreSession::finish() {
  std::unique_ptr<State> s = std::move(state_);
  // Edits not written (or a write that failed) leave no parsed copy: the
  // next read parses the file.
  if (!s || s->edit->changes() != s->written_changes) return;
  if (s->written) {
    keep_written(*s->file, std::move(*s->written), std::move(s->records), std::move(s->texts));
  } else if (s->taken) {
    // Nothing changed: the file keeps its version and its parsed copy.
    s->taken->records = std::move(s->records);
    s->taken->texts = std::move(s->texts);
    std::shared_ptr<Snapshot> none;
    s->file->snapshot.compare_exchange_strong(none, std::move(s->taken));
  }
}

Result<Json> save_store_value(const AppPaths& app, std::string_view store, const Json& record) {
  auto id = record.is_object() ? record.find("id") : record.end();
  if (!record.is_object() || id == record.end() || !id->is_string()) {
    return InvalidArgument("Record id is required");
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  KAVRO_RETURN_IF_ERROR(modify_records(path, SystemClock(), [&](RecordEdit& edit) -> Result<bool> {
    edit.put(record);
    return true;
  }));
  return record;
}

Result<std::optional<Json>> update_store_value(const AppPaths& app, std::string_view store,
                                               std::string_view id, const Json& patch) {
  if (!patch.is_object()) return InvalidArgument("Patch must be a JSON object");
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  std::optional<Json> merged;
  KAVRO_RETURN_IF_ERROR(modify_records(path, SystemClock(), [&](RecordEdit& edit) -> Result<bool> {
    std::optional<size_t> found = edit.find_id(id);
    if (!found) return false;
    Json& r = edit.change(*found);
    for (const auto& [key, value] : patch.items()) r[key] = value;
    merged = r;
    return true;
  }));
  return merged;
}

Status remove_store_value(const AppPaths& app, std::string_view store, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(fs::path path, local_store_path(app, store));
  return modify_records(path, SystemClock(), [&](RecordEdit& edit) -> Result<bool> {
    edit.remove_if([&](const Json& r) { return has_id(r, id); });
    return true;
  });
}

std::string now(const Clock& clock) { return rfc3339_utc_millis(clock.wall_now()); }

std::string now() { return now(SystemClock()); }

Result<std::vector<Json>> read_array(const fs::path& path) {
  return read_array(path, SystemClock());
}

std::string value_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return collapse_space(value->get_ref<const std::string&>());
}

}  // namespace kavro::store

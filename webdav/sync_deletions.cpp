// webdav/sync_deletions.cpp
// The record of deletions in a sync's pass: deletions.json read (a damaged
// one set aside on the server: copied, or moved where the server has no
// COPY) and written with the pass's deletions before any store's file.
// State and threading as in webdav/sync_pass_state.h.
#include <optional>
#include <string>

#include "base/log.h"
#include "base/time_format.h"
#include "store/record_store.h"
#include "webdav/canonical_json.h"
#include "webdav/sync_pass_state.h"

namespace kavro::webdav::sync_detail {
namespace {

// The name a damaged remote file is set aside under, the `number`th free
// one of this second.
std::string set_aside_name(const std::string& name, const Clock& clock, int number) {
  const std::string stamp = format_utc(clock.wall_now(), "%Y%m%d-%H%M%S");
  return name + ".corrupt-" + stamp + (number == 1 ? "" : "-" + std::to_string(number));
}

enum class SetAside { kDone, kGone, kFailed };

// Why a damaged file could not be set aside or replaced, and when to sync
// again. "Sync again once it is released" was said of every refusal: on a
// server without COPY, or one that forbids it, it sent the user waiting for
// a lock nobody held.
struct Refusal {
  std::string why;
  std::string again;
};

constexpr char kLockedByAnother[] = "it is locked on the server by another program";
constexpr char kOnceReleased[] = "Sync again once it is released or removed";
constexpr char kOnceSetAside[] = "Sync again once it can be set aside, or once it is removed";

Refusal refusal_of(const std::string& method, long status) {
  const std::string answer = ": " + method + " answered " + std::to_string(status);
  switch (status) {
    case 423:
      return {kLockedByAnother, kOnceReleased};
    case 403:
      return {"the server forbids it" + answer,
              "Sync again once the server allows it, or once the file is removed"};
    case 405:
    case 501:
      return {"the server supports neither COPY nor MOVE" + answer,
              "Sync again once the file is removed or repaired on the server"};
    case 507:
      return {"the server has no room for it" + answer,
              "Sync again once the server has room, or once the file is removed"};
    default:
      return {"the server answered " + method + " with status " + std::to_string(status),
              kOnceSetAside};
  }
}

// What tells one version of a remote file from another: its ETag without
// the weak mark (Apache marks a version weak for a second after its write),
// else `bytes_hash`.
std::string version_key(const FileVersion& version, const std::string& bytes_hash) {
  if (!version.etag) return bytes_hash;
  return version.etag->starts_with("W/") ? version.etag->substr(2) : *version.etag;
}

// The version of the remote file `name` as a HEAD request answers it.
Result<FileVersion> remote_version(const SyncPasses& sync, const std::string& name) {
  KAVRO_ASSIGN_OR_RETURN(std::string url, sync.client.url_for({name}));
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse head, sync.client.send("HEAD", url, std::nullopt, {}));
  FileVersion version;
  if (head.status == 404) return version;
  if (head.status / 100 != 2) {
    return Unavailable("Download failed with status " + std::to_string(head.status));
  }
  version.exists = true;
  version.etag = first_header(head.headers, "ETag");
  return version;
}

// A set-aside copy of deletions.json as read again by its name.
struct CopyRead {
  bool there = false;
  std::optional<DeletionRecords> records;  // where it reads as a record
};

Result<CopyRead> read_copy(SyncPasses& sync, const std::string& copy) {
  std::optional<DeletionRecords> kept;
  Result<RemoteRead> read = read_remote(
      sync, copy,
      [&kept](std::string&& text) {
        Result<DeletionRecords> parsed = DeletionRecords::parse(text);
        if (parsed.ok()) kept = std::move(parsed).value();
        return parsed.ok();
      },
      kMaxDeletionsFileBytes);
  if (!read.ok()) {
    if (read.status().code() != StatusCode::kFailedPrecondition) return read.status();
    return CopyRead{true, std::nullopt};  // larger than a record is
  }
  return CopyRead{read->version.exists, std::move(kept)};
}

// Sets deletions.json, the damaged `version` read, aside
// under a name of its own beside it, never over another file (Overwrite:
// F). Copied where the server can: the file stays where it is until a
// successor is written over it, so a sync that stops between the two loses
// nothing. On a server without COPY (405, 501: nginx unless told
// otherwise) it is moved: every sync with a deletion to record stopped
// there for good. The name it is moved to is saved in the base before the
// MOVE is sent (SyncBase::moving_aside), so a sync that stops before the
// successor is written leaves the next one knowing where its records are;
// and it is moved only while it is still the version read (If-Match, where
// the server named one). kGone when it is no longer there (or no longer
// that version); `moved` when it was moved.
Result<SetAside> set_aside_remote(SyncPasses& sync, const FileVersion& version,
                                  std::string& copy, bool& moved, Refusal& refusal) {
  moved = false;
  Result<std::string> from = sync.client.url_for({kDeletionsFile});
  if (!from.ok()) {
    refusal = {from.error(), kOnceSetAside};
    return SetAside::kFailed;
  }
  std::string method = "COPY";
  for (int number = 1; number <= 20; ++number) {
    copy = set_aside_name(kDeletionsFile, sync.services.clock, number);
    Result<std::string> to = sync.client.url_for({copy});
    if (!to.ok()) {
      refusal = {to.error(), kOnceSetAside};
      return SetAside::kFailed;
    }
    Headers headers = {{"Destination", *to}, {"Overwrite", "F"}};
    if (method == "MOVE") {
      if (version.etag) headers.emplace_back("If-Match", version_key(version, ""));
      sync.base.moving_aside.push_back(copy);
      KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
    }
    Result<WebdavResponse> answered = sync.client.send(method, *from, std::nullopt, headers);
    if (!answered.ok()) {
      // A MOVE without an answer may have been made: looked for, and where
      // that cannot tell, its name stays in the base for the next sync.
      if (method == "MOVE") {
        Result<FileVersion> there = remote_version(sync, copy);
        if (there.ok() && there->exists) {
          moved = true;
          return SetAside::kDone;
        }
      }
      refusal = {answered.error(), kOnceSetAside};
      return SetAside::kFailed;
    }
    const long status = answered->status;
    if (status == 201 || status == 204) {
      moved = method == "MOVE";
      return SetAside::kDone;
    }
    if (method == "COPY" && (status == 405 || status == 501)) {
      method = "MOVE";
      --number;  // the same name, moved to
      continue;
    }
    if (method == "MOVE") {
      sync.base.moving_aside.pop_back();  // not moved
      KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
    }
    if (status == 404) return SetAside::kGone;
    if (status == 412 && method == "MOVE" && version.etag) {
      // The name is taken, or the file is no longer the version read.
      KAVRO_ASSIGN_OR_RETURN(FileVersion there, remote_version(sync, copy));
      if (there.exists) continue;
      KAVRO_ASSIGN_OR_RETURN(FileVersion now, remote_version(sync, kDeletionsFile));
      if (!now.exists || version_key(now, "") != version_key(version, "")) {
        return SetAside::kGone;
      }
    } else if (status == 412) {
      continue;  // the name is taken
    }
    refusal = refusal_of(method, status);
    return SetAside::kFailed;
  }
  refusal = {"every name for a copy is taken", kOnceSetAside};
  return SetAside::kFailed;
}

// Takes the records of the files an earlier sync moved deletions.json to
// and stopped before their successor was on the server (killed, a failed
// upload): the record itself was gone from its place, and the next sync
// wrote a new one without them, so a deleted to-do came back everywhere.
// A name not there now was never moved to (the sync stopped before its
// MOVE, and the file is still in its place), or another program removed
// that copy.
Status take_moved_aside(SyncPasses& sync) {
  for (size_t i = 0; i < sync.base.moving_aside.size();) {
    const std::string copy = sync.base.moving_aside[i];
    if (sync.moved_read.contains(copy)) {
      ++i;
      continue;
    }
    KAVRO_ASSIGN_OR_RETURN(CopyRead read, read_copy(sync, copy));
    if (!read.there) {
      logging::log_warn(kLogTarget, std::string(kDeletionsFile) + " was to be moved aside as " +
                                        copy + " by a sync that stopped; " + copy +
                                        " is not on the server");
      sync.base.moving_aside.erase(sync.base.moving_aside.begin() + static_cast<std::ptrdiff_t>(i));
      KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      continue;
    }
    sync.moved_read.insert(copy);
    if (read.records) {
      logging::log_info(kLogTarget, std::string(kDeletionsFile) + " was set aside as " + copy +
                                        " by a sync that stopped before writing its successor;"
                                        " its records are kept");
      sync.copied_records.add_all(*read.records);
    } else {
      add_notice(sync.summary, "Remote " + std::string(kDeletionsFile) +
                                   " did not read; a sync that stopped before writing its"
                                   " successor set it aside on the server as " +
                                   copy +
                                   ", and this sync went on without its record of deletions");
    }
    ++i;
  }
  return Status::Ok();
}

}  // namespace

// Reads deletions.json. One that does not read (not JSON of its shape when
// read again, or larger than kMaxDeletionsFileBytes) is set aside on the
// server (set_aside_remote), and the sync goes on as if there were no
// record: a damaged file stopped every sync of every device for good, and a
// huge one cost a sync ten times its size in memory. A copy that reads (the
// file was being written while it was read) keeps its records: they are
// taken into the successor, which is written over the damaged version
// (write_record), as are the records of a file an earlier sync moved aside
// (take_moved_aside).
Result<DeletionsRead> read_deletions(SyncPasses& sync) {
  KAVRO_RETURN_IF_ERROR(take_moved_aside(sync));
  DeletionsRead read;
  std::string damaged_bytes;  // a hash of the last text that did not read
  Result<RemoteRead> file = read_remote(
      sync, kDeletionsFile,
      [&read, &damaged_bytes](std::string&& text) {
        Result<DeletionRecords> parsed = DeletionRecords::parse(text);
        if (parsed.ok()) {
          read.records = std::move(parsed).value();
        } else {
          damaged_bytes = sha256_hex(text);
        }
        return parsed.ok();
      },
      kMaxDeletionsFileBytes);
  if (!file.ok()) {
    if (file.status().code() != StatusCode::kFailedPrecondition) return file.status();
    read.damage = file.error();
    // Too large to read: its version, for the successor's write over it.
    KAVRO_ASSIGN_OR_RETURN(read.version, remote_version(sync, kDeletionsFile));
    if (!read.version.exists) {
      read.read_again = true;
      return read;
    }
  } else if (!file->present || file->parsed) {
    read.version = file->version;
    read.blank = file->version.exists && !file->present;
    return read;
  } else {
    read.damage = not_valid_json(kDeletionsFile);
    read.version = file->version;
  }
  const std::string key = version_key(read.version, damaged_bytes);
  if (auto seen = sync.copied.find(key); !key.empty() && seen != sync.copied.end()) {
    read.set_aside = true;  // by an earlier pass
    if (seen->second) read.records = *seen->second;
    return read;
  }
  // A version this device copied aside in an earlier sync is not copied
  // again (SyncBase::copied_aside): while another program held it locked,
  // every sync made one more copy of up to 16 MiB. The records of a copy
  // that read still go into the successor: that copy is read again by its
  // name, and where it is gone (the user removed it) or no longer reads, the
  // version is copied afresh, as the reads of the file itself do not give
  // them. A copy that did not read is not looked for again, even if the
  // user removed it: the damaged bytes stay where they are until a
  // successor is written over them, and a copy the user removed is one they
  // let go of.
  if (const CopiedAside* earlier = key.empty() ? nullptr : find_copied_aside(sync.base, key)) {
    std::optional<DeletionRecords> kept;
    if (earlier->parsed) {
      KAVRO_ASSIGN_OR_RETURN(CopyRead copy, read_copy(sync, earlier->copy));
      kept = std::move(copy.records);
    }
    if (!earlier->parsed || kept) {
      read.set_aside = true;
      sync.copied[key] = kept;
      if (kept) {
        logging::log_info(kLogTarget, std::string(kDeletionsFile) + " was set aside as " +
                                          earlier->copy + " by an earlier sync and reads there;"
                                                          " its records are kept");
        sync.copied_records.add_all(*kept);
        read.records = std::move(*kept);
      } else {
        // Said as it is now: a copy another program removed since was still
        // named as where the file was set aside.
        Result<FileVersion> copy = remote_version(sync, earlier->copy);
        if (!copy.ok() && (copy.status().code() == StatusCode::kDeadlineExceeded ||
                           copy.status().code() == StatusCode::kCancelled)) {
          return copy.status();
        }
        const std::string gone =
            copy.ok() && !copy->exists ? ", which is no longer on the server" : "";
        add_notice(sync.summary, read.damage + "; an earlier sync set it aside on the server as " +
                                     earlier->copy + gone +
                                     ", and this sync went on without its record of deletions");
      }
      return read;
    }
  }
  std::string copy;
  bool moved = false;
  Refusal refusal;
  KAVRO_ASSIGN_OR_RETURN(SetAside outcome,
                         set_aside_remote(sync, read.version, copy, moved, refusal));
  switch (outcome) {
    case SetAside::kGone:
      read.read_again = true;
      return read;
    case SetAside::kDone: {
      read.set_aside = true;
      std::optional<DeletionRecords> kept;
      if (moved) {
        // Read back before anything else: its records are nowhere else now.
        KAVRO_ASSIGN_OR_RETURN(CopyRead back, read_copy(sync, copy));
        kept = std::move(back.records);
        sync.moved_read.insert(copy);
      } else {
        Result<RemoteFile> copied = sync.client.read_file({copy}, kMaxDeletionsFileBytes);
        if (copied.ok() && copied->text) {
          if (Result<DeletionRecords> parsed = DeletionRecords::parse(*copied->text); parsed.ok()) {
            kept = std::move(parsed).value();
          }
        }
      }
      if (!key.empty()) {
        sync.copied[key] = kept;
        // Remembered at once: the pass may stop anywhere after this.
        remember_copied_aside(sync.base, {key, copy, kept.has_value()});
        KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
      }
      if (kept) {
        logging::log_info(kLogTarget, std::string(kDeletionsFile) + " was set aside as " + copy +
                                          " but reads there; its records are kept");
        sync.copied_records.add_all(*kept);
        read.records = std::move(*kept);
        return read;
      }
      add_notice(sync.summary, read.damage + "; it was set aside on the server as " + copy +
                                   ", and this sync went on without its record of deletions");
      return read;
    }
    case SetAside::kFailed:
      read.writable = false;
      read.unwritable =
          read.damage + "; it could not be set aside on the server (" + refusal.why + ")";
      read.sync_again = refusal.again;
      add_notice(sync.summary, read.unwritable +
                                   ", so this sync went on without its record of deletions and"
                                   " wrote none");
      return read;
  }
  return read;
}

// Step 3: writes the record of deletions: what the server holds then, with
// this pass's deletions added. False when the server refused the write.
// A deletion is carried out on the server only once its record is there: a
// pass that cannot write the record (a damaged file another program locks,
// or a server that refuses to set it aside) stops here, before any store is
// written, and the deletion waits on this device for a sync that can.
Result<bool> write_record(SyncPasses& sync, Pass& pass) {
  bool any = false;
  for (const StorePass& entry : pass.stores) any = any || !entry.to_record.empty();
  if (!any && !pass.deletions.set_aside && !pass.deletions.blank && sync.copied.empty() &&
      sync.base.moving_aside.empty()) {
    return true;
  }
  // Read once more just before the write, and this pass's deletions added
  // to what it holds then: on a server that ignores the condition, a record
  // another device wrote since the first read was lost, and with it the
  // deletion it kept.
  DeletionsRead fresh;
  if (pass.deletions.writable) {
    KAVRO_ASSIGN_OR_RETURN(fresh, read_deletions(sync));
    if (fresh.read_again) return false;
  }
  // Without a record: this pass goes on when it has none of its own to keep.
  auto without_record = [any, &sync](const std::string& why,
                                     const std::string& again) -> Result<bool> {
    if (!any) return true;
    return Unavailable(why + "; " + what_it_did(sync) +
                       (sync.done.on_record.empty() ? ", and the deletions made on"
                                                    : ", and the other deletions made on") +
                       " this device wait for a sync that can record them. " + again);
  };
  const DeletionsRead& unwritable = pass.deletions.writable ? fresh : pass.deletions;
  if (!unwritable.writable) return without_record(unwritable.unwritable, unwritable.sync_again);
  // A damaged file set aside, or an empty one, is replaced; the records of
  // the copies that read go into it, whichever pass (or, for a file moved
  // aside, whichever sync) set them aside.
  bool changed = fresh.set_aside || fresh.blank;
  changed = fresh.records.add_all(sync.copied_records) || changed;
  if (pass.deletions.set_aside) {
    changed = changed || !fresh.version.exists;  // a new file takes the damaged one's place
    pass.deletions.records = DeletionRecords();
  }
  const std::string now = store::now(sync.services.clock);
  for (const StorePass& entry : pass.stores) {
    for (const auto& [id, hash] : entry.to_record) {
      changed = fresh.records.add(entry.row.key, id, hash, now) || changed;
    }
  }
  changed = fresh.records.keep_newest(kMaxDeletionRecords) || changed;
  bool written = true;
  if (changed) {
    bool unanswered = false;
    Result<bool> wrote =
        write_over(sync, kDeletionsFile, fresh.records.text(), &fresh.version, &unanswered);
    if (!wrote.ok()) {
      // An upload that went out and got no answer (held past its time, or
      // the connection closed after it was sent) may have been taken: the
      // sync said it had deleted nothing while the deletions were on record
      // on the server and reached the other devices. Nothing here counts
      // them as written, so the acts stay and the next sync writes the
      // record again or finds it there.
      if (unanswered) {
        for (const StorePass& entry : pass.stores) {
          for (const auto& [id, hash] : entry.to_record) {
            if (!sync.done.on_record.contains({entry.row.key, id}))
              sync.done.maybe_on_record.emplace(entry.row.key, id);
          }
        }
      }
      return wrote.status();
    }
    written = *wrote;
    if (!written && fresh.set_aside && sync.locked == kDeletionsFile) {
      // The damaged file stays where it is, copied aside, until the program
      // that holds it lets go. Said as such: "could not be set aside" was
      // untrue once the copy was made, and contradicted the notice of a
      // later sync that names the copy.
      sync.locked.reset();
      const std::string why = fresh.damage +
                              "; it was copied aside on the server but could not be replaced (" +
                              kLockedByAnother + ")";
      add_notice(sync.summary,
                 why + ", so this sync went on without its record of deletions and wrote none");
      return without_record(why, kOnceReleased);
    }
  }
  // The records of the files moved aside are on the server now.
  if (written && std::erase_if(sync.base.moving_aside, [&sync](const std::string& copy) {
        return sync.moved_read.contains(copy);
      }) > 0) {
    KAVRO_RETURN_IF_ERROR(save_base(sync, sync.base));
  }
  if (written) {
    for (const StorePass& entry : pass.stores) {
      for (const auto& [id, hash] : entry.to_record) sync.done.on_record.emplace(entry.row.key, id);
    }
  }
  return written;
}

}  // namespace kavro::webdav::sync_detail

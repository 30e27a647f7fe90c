// webdav/sync_deletions.cpp
// The record of deletions in a sync's pass: deletions.json read (a damaged
// one copied aside on the server and written over, never moved) and written
// with the pass's deletions before any store's file. State and threading as
// in webdav/sync_pass_state.h.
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

constexpr char kLockedByAnother[] = "it is locked on the server by another program";

// Copies the remote file `name` to a name of its own beside it, never over
// another file (Overwrite: F); the file itself stays where it is until a
// successor is written over it. A move left the folder without the record
// until the successor came: a sync that stopped between the two (killed, a
// failed upload) lost every record the moved bytes held, and a deleted
// to-do came back everywhere. kGone when it is no longer there.
SetAside set_aside_remote(const SyncPasses& sync, const std::string& name, std::string& copy,
                          std::string& why) {
  Result<std::string> from = sync.client.url_for({name});
  if (!from.ok()) {
    why = from.error();
    return SetAside::kFailed;
  }
  for (int number = 1; number <= 20; ++number) {
    copy = set_aside_name(name, sync.services.clock, number);
    Result<std::string> to = sync.client.url_for({copy});
    if (!to.ok()) {
      why = to.error();
      return SetAside::kFailed;
    }
    Result<WebdavResponse> copied =
        sync.client.send("COPY", *from, std::nullopt, {{"Destination", *to}, {"Overwrite", "F"}});
    if (!copied.ok()) {
      why = copied.error();
      return SetAside::kFailed;
    }
    if (copied->status == 201 || copied->status == 204) return SetAside::kDone;
    if (copied->status == 404) return SetAside::kGone;
    if (copied->status == 423) {
      why = kLockedByAnother;
      return SetAside::kFailed;
    }
    if (copied->status != 412) {
      why = "the server answered COPY with status " + std::to_string(copied->status);
      return SetAside::kFailed;
    }
  }
  why = "every name for a copy is taken";
  return SetAside::kFailed;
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

}  // namespace

// Reads deletions.json. One that does not read (not JSON of its shape when
// read again, or larger than kMaxDeletionsFileBytes) is copied aside on the
// server, and the sync goes on as if there were no record: a damaged file
// stopped every sync of every device for good, and a huge one cost a sync
// ten times its size in memory. A copy that reads (the file was being
// written while it was read) keeps its records: they are taken into the
// successor, which is written over the damaged version (write_record).
Result<DeletionsRead> read_deletions(SyncPasses& sync) {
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
      Result<RemoteRead> copy = read_remote(
          sync, earlier->copy,
          [&kept](std::string&& text) {
            Result<DeletionRecords> parsed = DeletionRecords::parse(text);
            if (parsed.ok()) kept = std::move(parsed).value();
            return parsed.ok();
          },
          kMaxDeletionsFileBytes);
      if (!copy.ok() && copy.status().code() != StatusCode::kFailedPrecondition) {
        return copy.status();
      }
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
        add_notice(sync.summary, read.damage + "; an earlier sync set it aside on the server as " +
                                     earlier->copy +
                                     ", and this sync went on without its record of deletions");
      }
      return read;
    }
  }
  std::string copy, why;
  switch (set_aside_remote(sync, kDeletionsFile, copy, why)) {
    case SetAside::kGone:
      read.read_again = true;
      return read;
    case SetAside::kDone: {
      read.set_aside = true;
      std::optional<DeletionRecords> kept;
      Result<RemoteFile> copied = sync.client.read_file({copy}, kMaxDeletionsFileBytes);
      if (copied.ok() && copied->text) {
        if (Result<DeletionRecords> parsed = DeletionRecords::parse(*copied->text); parsed.ok()) {
          kept = std::move(parsed).value();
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
      read.unwritable = read.damage + "; it could not be set aside on the server (" + why + ")";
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
// or a server that refuses to move it) stops here, before any store is
// written, and the deletion waits on this device for a sync that can.
Result<bool> write_record(SyncPasses& sync, Pass& pass) {
  bool any = false;
  for (const StorePass& entry : pass.stores) any = any || !entry.to_record.empty();
  if (!any && !pass.deletions.set_aside && !pass.deletions.blank && sync.copied.empty()) {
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
  auto without_record = [any, &sync](const std::string& why) -> Result<bool> {
    if (!any) return true;
    return Unavailable(why + "; " + what_it_did(sync) +
                       (sync.done.on_record.empty() ? ", and the deletions made on"
                                                    : ", and the other deletions made on") +
                       " this device wait for a sync that can record them. Sync again once it is"
                       " released or removed");
  };
  const DeletionsRead& unwritable = pass.deletions.writable ? fresh : pass.deletions;
  if (!unwritable.writable) return without_record(unwritable.unwritable);
  // A damaged file copied aside, or an empty one, is replaced; the records
  // of the copies that read go into it, whichever pass copied them.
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
    KAVRO_ASSIGN_OR_RETURN(written,
                           write_over(sync, kDeletionsFile, fresh.records.text(), &fresh.version));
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
      return without_record(why);
    }
  }
  if (written) {
    for (const StorePass& entry : pass.stores) {
      for (const auto& [id, hash] : entry.to_record) sync.done.on_record.emplace(entry.row.key, id);
    }
  }
  return written;
}

}  // namespace kavro::webdav::sync_detail

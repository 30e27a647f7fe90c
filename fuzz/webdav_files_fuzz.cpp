// fuzz/webdav_files_fuzz.cpp
// Arbitrary bytes as what a WebDAV server hands back; the first byte picks
// the reader: the remote manifest.json and deletions.json, a remote store
// file merged with a local store, the notes index, or a WWW-Authenticate
// Digest challenge. None may crash; a manifest or a record of deletions read
// must survive its written form unchanged, a merge must leave every record
// in a form the server file can hold, and the note push must take as its own
// every file name it gives a note.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/json_text.h"
#include "webdav/deletion_records.h"
#include "webdav/digest.h"
#include "webdav/merge.h"
#include "webdav/notes_push.h"

namespace webdav = kavro::webdav;
using kavro::Json;

namespace {

void manifest(const std::string& text) {
  kavro::Result<webdav::SyncManifest> read = webdav::parse_manifest(text);
  if (!read.ok()) return;
  const std::string written = webdav::manifest_text(*read);
  kavro::Result<webdav::SyncManifest> again = webdav::parse_manifest(written);
  if (!again.ok() || webdav::manifest_text(*again) != written) std::abort();
}

void deletion_records(const std::string& text) {
  kavro::Result<webdav::DeletionRecords> read = webdav::DeletionRecords::parse(text);
  if (!read.ok()) return;
  (void)read->deleted("todos");
  read->add("todos", "t1", "h", "2025-01-01T00:00:00.000Z");
  read->keep_newest(1);
  const std::string written = read->text();
  kavro::Result<webdav::DeletionRecords> again = webdav::DeletionRecords::parse(written);
  if (!again.ok() || again->text() != written) std::abort();
}

// The text as the server's copy of a store; the local store holds every other
// of those records with one field changed, and the base what both last agreed on.
void merge(const std::string& text, uint8_t pick) {
  kavro::Result<Json> remote = kavro::store::parse_json_text(text);
  if (!remote.ok() || !remote->is_array()) return;
  const webdav::SyncedStore& row = webdav::synced_stores()[pick % webdav::synced_stores().size()];
  webdav::MergeInput input;
  input.local_only = row.local_only_fields;
  std::vector<Json> base_records;
  size_t i = 0;
  for (const Json& record : *remote) {
    input.remote.push_back(record);
    if (i % 3 != 1) base_records.push_back(record);
    if (i++ % 2 == 0) {
      Json local = record;
      if (local.is_object()) local["updatedAt"] = "2026-01-01T00:00:00Z";
      input.local.push_back(std::move(local));
    }
  }
  input.base = webdav::ids_and_hashes(base_records, input.local_only);
  const webdav::MergeOutcome outcome = webdav::merge_store(input);
  const std::string file = webdav::compact_sorted(Json(outcome.stripped));
  kavro::Result<Json> back = kavro::store::parse_json_text(file);
  if (!back.ok() || !back->is_array()) std::abort();
  (void)webdav::settings_hash(*remote);
  for (const Json& record : *remote) (void)webdav::settings_hash(record);
}

void notes_index(const std::string& text) {
  const Json index = webdav::parse_notes_index(text);
  if (!index.is_object()) std::abort();
  // The bytes as a note's title too: every name the push gives a note is
  // one it would delete again.
  for (const std::string& title : {std::string("Weekly: plan/notes"), text}) {
    const kavro::vault::VaultNote note{"file-1", title, "# plan"};
    const std::string name = webdav::resolve_note_file_name(index, Json::object(), note);
    if (!webdav::is_own_note_file_name(name)) std::abort();
  }
  for (const auto& [id, value] : index.items()) {
    if (value.is_string()) (void)webdav::is_own_note_file_name(value.get<std::string>());
  }
}

void digest(const std::string& text) {
  std::optional<webdav::DigestChallenge> challenge = webdav::parse_digest_challenge(text);
  if (!challenge) return;
  kavro::Result<std::string> answer = webdav::digest_authorization(
      "user", "pass\"word", *challenge, "PROPFIND", "/dav/Kavro/", "0a4f113b");
  if (answer.ok() && answer->rfind("Digest ", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      manifest(text);
      deletion_records(text);
      break;
    case 1:
      merge(text, data[0] / 4);
      break;
    case 2:
      notes_index(text);
      break;
    default:
      digest(text);
      break;
  }
  return 0;
}

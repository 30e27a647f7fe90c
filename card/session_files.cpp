// card/session_files.cpp
// The session task's file work: list pages, downloads with their progress
// events, cancel, and writing the finished download as .opus and .wav.
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "card/file_list.h"
#include "card/session_actor.h"
#include "framework/app.h"
#include "store/vault_config.h"

namespace kavro::card {
namespace {
// Target under which the file-list lines the parser skipped are logged as warnings.
constexpr char kCardFilesLogTarget[] = "kavro_desk::recording_card";
}  // namespace

// Does nothing unless a list is awaited. Each chunk is appended and the whole buffer is parsed
// again, so a page split over many notifications (the tests use an MTU of 20) parses only once its
// last chunk is in. A page can end in one of four ways: wait for more, fail the wait, ask for the
// next page, or publish the finished list.
void SessionActor::handle_file_list_data(const Bytes& data) {
  if (!list_wait_) return;
  FileListWait& wait = *list_wait_;
  wait.buffer.insert(wait.buffer.end(), data.begin(), data.end());
  FileListPage page = parse_file_list(wait.buffer);
  if (page.kind == FileListPage::Kind::kNeedMore) return;
  if (page.kind == FileListPage::Kind::kUnreadable) {
    // The wait is moved out before list_wait_ is cleared, so its reply can still be set afterwards
    // and any later notification finds no wait.
    FileListWait failed = std::move(wait);
    list_wait_.reset();
    emit(Json{{"type", "error"}, {"message", page.error}});
    failed.reply.set_value(Error(page.error));
    return;
  }
  for (const std::string& line : page.skipped) logging::log_warn(kCardFilesLogTarget, line);
  // Every page's files make up the list.
  wait.files.insert(wait.files.end(), page.files.begin(), page.files.end());
  // The buffer is cleared because each page is parsed from its own start. The page counter starts
  // at 1, so the first follow-up asks for page 2, as the two-page test's "*APP#listreq#2#1#"
  // shows.
  if (page.more_pages) {
    wait.buffer.clear();
    ++wait.page;
    // The page request is written only when the peripheral lists the write characteristic.
    // Otherwise list_wait_ stays in place and the wait ends at its deadline.
    Result<std::vector<std::string>> chars = peripheral_->characteristics();
    if (chars.ok() &&
        std::find(chars->begin(), chars->end(), kWriteCharacteristicUuid) != chars->end()) {
      (void)ble_write(list_page_frame(wait.page));  // a lost page request ends in the time-out
    }
    return;
  }
  FileListWait done = std::move(wait);
  list_wait_.reset();
  {
    // The list is copied into the shared session under its mutex, because other threads read
    // shared_->session.
    std::lock_guard lock(shared_->mu);
    shared_->session.files = done.files;
  }
  Json files = Json::array();
  for (const CardFile& f : done.files) files.push_back(Json(to_json(f)));
  emit(Json{{"type", "files"}, {"files", files}});
  done.reply.set_value(std::move(done.files));
}

// Progress is measured in payload bytes buffered so far. finished and error keep their defaults
// here; callers set them.
TransferProgress SessionActor::progress_of(const ActiveTransfer& t) const {
  TransferProgress p;
  p.sn = t.file.sn;
  p.name = t.file.name;
  p.received_bytes = static_cast<int64_t>(t.buffer.size());
  p.total_bytes = t.file.size;
  p.auto_delete = t.auto_delete;
  return p;
}

void SessionActor::update_transfer(const TransferProgress& progress) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->session.transfer = progress;
  }
  emit(Json{{"type", "transfer"}, {"transfer", Json(to_json(progress))}});
}

// The reply is set exactly once on every path. When the request write fails, no transfer_ is
// created.
void SessionActor::start_download(command::Download c) {
  // A second download while one runs is refused rather than replacing it:
  // the card goes on sending the first file's packets, which would land in
  // the second file and corrupt it.
  if (transfer_) return c.reply.set_value(FailedPrecondition("download already running"));
  if (Status name = check_card_file_name(c.file.name); !name.ok()) return c.reply.set_value(name);
  // The same flag is stored in the transfer, so a cancel later writes the matching kind of frame.
  const bool filect = protocol_version_ > 15;
  Status written = ble_write(ble_file_request_frame(filect, c.file.sn, c.auto_delete));
  if (!written.ok()) return c.reply.set_value(written);
  ActiveTransfer t;
  t.file = c.file;
  t.last_progress = now();
  t.auto_delete = c.auto_delete;
  t.filect = filect;
  // Reports zero received bytes before any packet arrives, which the progress test expects as its
  // first event.
  update_transfer(progress_of(t));
  transfer_ = std::move(t);
  c.reply.set_value(Status::Ok());
}

void SessionActor::handle_file_packet(const Bytes& packet) {
  ActiveTransfer& t = *transfer_;
  // The packet header is removed before the payload is appended, so received_bytes counts file
  // data only.
  const Bytes payload = packet_payload(packet);
  t.buffer.insert(t.buffer.end(), payload.begin(), payload.end());
  // Completion counts only for a size of 1 or more. A file announced with size 0 never completes
  // here. For size 8000 it completes at the first packet that brings the buffer to 8000 bytes or
  // more.
  const bool complete = t.file.size >= 1 && static_cast<int64_t>(t.buffer.size()) >= t.file.size;
  // Progress events are throttled to progress_interval. The completing packet always reports, so
  // an unfinished event at the full size comes before finish_transfer's finished one.
  if (complete || now() - t.last_progress >= context_.timings.progress_interval) {
    t.last_progress = now();
    update_transfer(progress_of(t));
  }
  if (complete) {
    // transfer_ is cleared before finish_transfer runs, so it is already empty while the files are
    // being written.
    ActiveTransfer done = std::move(t);
    transfer_.reset();
    finish_transfer(std::move(done), std::nullopt);
  }
}

// The local transfer ends even when the cancel frame fails to write; that write status only
// becomes the reply. No files are written.
void SessionActor::cancel_download(command::CancelDownload c) {
  if (!transfer_) return c.reply.set_value(FailedPrecondition("no active transfer"));
  ActiveTransfer t = std::move(*transfer_);
  transfer_.reset();
  Status written = ble_write(ble_file_cancel_frame(t.filect, t.file.sn));
  TransferProgress p = progress_of(t);
  p.finished = true;
  p.error = "canceled";
  update_transfer(p);
  c.reply.set_value(written);
}

// With no error, the .opus file is written and then decoded into a .wav file. With an error and
// keep_opus, only the partial .opus is written and both paths stay empty. With an error and no
// keep_opus, nothing is written. A finished event is always published.
void SessionActor::finish_transfer(ActiveTransfer t, std::optional<std::string> error,
                                   bool keep_opus) {
  TransferProgress p = progress_of(t);
  p.finished = true;
  if (!error || keep_opus) {
    // Writes the files; the first failure becomes the error.
    auto write = [&]() -> std::optional<std::string> {
      Result<std::filesystem::path> dir = vault::content_dir(context_.app.paths(), 3);
      if (!dir.ok()) return dir.error();
      std::error_code ec;
      // A failure to create the directory is reported with the error_code's message; the call
      // never throws here.
      std::filesystem::create_directories(*dir, ec);
      if (ec) return "create dir: " + ec.message();
      Result<std::filesystem::path> opus = card_file_path(*dir, t.file.name, t.file.sn, "opus");
      if (!opus.ok()) return opus.error();
      Status saved = atomic_write(
          *opus, std::string_view(reinterpret_cast<const char*>(t.buffer.data()), t.buffer.size()),
          0644);
      if (!saved.ok()) return "write opus: " + saved.message();
      // This returns before either path is set, so the event reports no paths even though the
      // .opus file exists.
      if (keep_opus) return std::nullopt;
      // frame_bytes is clamped to at least 1 before it reaches the decoder.
      Result<CardOpusDecoder> decoder = CardOpusDecoder::create(
          /*stereo=*/true, static_cast<size_t>(std::max<int64_t>(1, t.file.frame_bytes)));
      if (!decoder.ok()) return "decoder init: " + decoder.error();
      const std::vector<int16_t> pcm = decoder->push(t.buffer);
      Result<std::filesystem::path> wav = card_file_path(*dir, t.file.name, t.file.sn, "wav");
      if (!wav.ok()) return wav.error();
      Status wav_written = write_wav(*wav, pcm);
      if (!wav_written.ok()) return "write wav: " + wav_written.message();
      // Both paths are set only after both files are written; a later failure clears them again.
      p.wav_path = wav->string();
      p.opus_path = opus->string();
      return std::nullopt;
    };
    std::optional<std::string> failure = write();
    if (failure) {
      error = failure;
      p.wav_path.reset();
      p.opus_path.reset();
    }
  }
  // The error comes either from the caller or from the first write that failed.
  p.error = error;
  update_transfer(p);
}

}  // namespace kavro::card

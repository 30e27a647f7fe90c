// live/playback_file.cpp
#include "live/playback_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "audio/wav_repair.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;
namespace wav = audio_contract::wav;

// Size of the reader's and writer's buffers, and of copy_payload's chunk.
constexpr size_t kIoBuffer = 8192;
// Mixing reads about 64 KiB per track at a time, rounded down to whole frames.
constexpr uint64_t kMixChunkTarget = 65536;

// Reads errno when called, so it must follow the failing call before anything else can change
// errno.
Status io_error() { return Error(os_error_text(errno)); }

// A track's audio from its data offset, through an 8 KiB buffer.
class PayloadReader {
 public:
  static Result<PayloadReader> open(const fs::path& path, uint64_t data_offset) {
    UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) return io_error();
    // Seeking to data_offset makes the first read start at the first sample, past the header.
    if (::lseek(fd.get(), static_cast<off_t>(data_offset), SEEK_SET) < 0) return io_error();
    return PayloadReader(std::move(fd));
  }

  // Reads until `out` holds min(out.size(), budget) bytes or the file ends;
  // lowers the budget by what it read.
  Result<size_t> read_limited(std::span<uint8_t> out, uint64_t& budget) {
    // budget starts at the track's data_len, so bytes after the data chunk are never read. When
    // budget is 0 nothing is read and 0 is returned.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), budget));
    size_t got = 0;
    while (got < want) {
      if (pos_ == len_) {
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd_.get(), buf_->data(), kIoBuffer); });
        if (n < 0) return io_error();
        // End of file ends the loop early. got may then be short, and budget drops only by what
        // was actually read.
        if (n == 0) break;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const size_t take = std::min(want - got, len_ - pos_);
      std::copy_n(buf_->data() + pos_, take, out.data() + got);
      pos_ += take;
      got += take;
    }
    budget -= got;
    return got;
  }

 private:
  explicit PayloadReader(UniqueFd fd)
      : fd_(std::move(fd)), buf_(std::make_unique<std::array<uint8_t, kIoBuffer>>()) {}
  UniqueFd fd_;
  std::unique_ptr<std::array<uint8_t, kIoBuffer>> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The destination, through an 8 KiB buffer.
class PlaybackWriter {
 public:
  static Result<PlaybackWriter> create(const fs::path& path) {
    UniqueFd fd(retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (!fd.valid()) return io_error();
    return PlaybackWriter(std::move(fd));
  }

  Status write(const uint8_t* data, size_t size) {
    while (size > 0) {
      // Bytes reach the file only when the buffer is full or flush() is called. There is no
      // destructor that drains, so callers must end with flush().
      if (len_ == kIoBuffer) KAVRO_RETURN_IF_ERROR(drain());
      const size_t take = std::min(size, kIoBuffer - len_);
      std::copy_n(data, take, buf_->data() + len_);
      len_ += take;
      data += take;
      size -= take;
    }
    return Status::Ok();
  }

  Status flush() { return drain(); }

 private:
  explicit PlaybackWriter(UniqueFd fd)
      : fd_(std::move(fd)), buf_(std::make_unique<std::array<uint8_t, kIoBuffer>>()) {}

  Status drain() {
    size_t done = 0;
    while (done < len_) {
      const ssize_t n =
          retry_on_eintr([&] { return ::write(fd_.get(), buf_->data() + done, len_ - done); });
      if (n < 0) return io_error();
      // A short write is followed by another write from where it stopped.
      done += static_cast<size_t>(n);
    }
    len_ = 0;
    return Status::Ok();
  }

  UniqueFd fd_;
  std::unique_ptr<std::array<uint8_t, kIoBuffer>> buf_;
  size_t len_ = 0;
};

// The canonical 44-byte header (always integer PCM) for `frames` whole frames.
Status write_wav_header_for(PlaybackWriter& out, uint64_t frames, const wav::WavInfo& info) {
  // Bytes per frame; for example, 2 channels × 16 bits / 8 = 4.
  const uint64_t block = static_cast<uint64_t>(info.channels) * info.bits_per_sample / 8;
  if (block != 0 && frames > std::numeric_limits<uint64_t>::max() / block) {
    return Error(kTooLargeForWavMessage);
  }
  const uint64_t data_size = frames * block;
  // The RIFF size field holds 36 plus the data size and is 32 bits wide, so data_size may be at
  // most 4294967259.
  if (data_size + 36 > std::numeric_limits<uint32_t>::max()) return Error(kTooLargeForWavMessage);
  const wav::WavFormat format{wav::kSampleFormatInt, info.sample_rate, info.channels,
                              info.bits_per_sample};
  const auto header = wav::canonical_header(format, data_size);
  return out.write(header.data(), header.size());
}

Status copy_payload(const fs::path& source, const wav::WavInfo& info, const fs::path& destination) {
  KAVRO_ASSIGN_OR_RETURN(PayloadReader in, PayloadReader::open(source, info.data_offset));
  KAVRO_ASSIGN_OR_RETURN(PlaybackWriter out, PlaybackWriter::create(destination));
  KAVRO_RETURN_IF_ERROR(write_wav_header_for(out, frame_count(info), info));
  std::vector<uint8_t> chunk(kIoBuffer);
  uint64_t budget = info.data_len;
  while (budget > 0) {
    KAVRO_ASSIGN_OR_RETURN(size_t got, in.read_limited(chunk, budget));
    // Keeps the copy from spinning when fewer bytes remain than data_len promised.
    if (got == 0) break;  // the file shrank since it was inspected
    KAVRO_RETURN_IF_ERROR(out.write(chunk.data(), got));
  }
  return out.flush();
}

int16_t sample_at(const std::vector<uint8_t>& bytes, size_t k) {
  // Samples are little-endian: the low byte comes first.
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * k]) |
                              static_cast<uint16_t>(bytes[2 * k + 1]) << 8);
}

// Both 16-bit with the same format: the saturating sum, as long as the longer.
Status mix_payloads(const fs::path& mic_path, const wav::WavInfo& mic, const fs::path& system_path,
                    const wav::WavInfo& system, const fs::path& destination) {
  KAVRO_ASSIGN_OR_RETURN(PayloadReader mic_in, PayloadReader::open(mic_path, mic.data_offset));
  KAVRO_ASSIGN_OR_RETURN(PayloadReader sys_in,
                         PayloadReader::open(system_path, system.data_offset));
  KAVRO_ASSIGN_OR_RETURN(PlaybackWriter out, PlaybackWriter::create(destination));
  KAVRO_RETURN_IF_ERROR(
      write_wav_header_for(out, std::max(frame_count(mic), frame_count(system)), mic));
  const uint64_t frame = frame_bytes(mic);
  // For example, 4-byte frames give 16384 frames (65536 bytes) and 6-byte frames give 10922 frames
  // (65532 bytes). A frame larger than 64 KiB still gives a chunk of one frame.
  const size_t chunk = static_cast<size_t>(frame * std::max<uint64_t>(1, kMixChunkTarget / frame));
  std::vector<uint8_t> mic_buf(chunk), sys_buf(chunk), mixed(chunk);
  uint64_t mic_left = mic.data_len, sys_left = system.data_len;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(size_t mic_got, mic_in.read_limited(mic_buf, mic_left));
    KAVRO_ASSIGN_OR_RETURN(size_t sys_got, sys_in.read_limited(sys_buf, sys_left));
    const size_t longer = std::max(mic_got, sys_got);
    // The loop ends only when both tracks are spent (less than one sample left). After one track
    // ends, the other goes on mixed with silence.
    if (longer < 2) break;
    const size_t samples = longer / 2;
    for (size_t k = 0; k < samples; ++k) {
      // A sample counts only if both of its bytes were read; otherwise the shorter track
      // contributes 0.
      const int32_t m = 2 * k + 1 < mic_got ? sample_at(mic_buf, k) : 0;
      int32_t v = m;
      // The sum is taken in 32 bits, then clamped; for example, 30000 + 10000 = 40000 becomes
      // 32767.
      if (2 * k + 1 < sys_got) v = std::clamp<int32_t>(m + sample_at(sys_buf, k), -32768, 32767);
      const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
      mixed[2 * k] = static_cast<uint8_t>(u & 0xFF);
      mixed[2 * k + 1] = static_cast<uint8_t>(u >> 8);
    }
    KAVRO_RETURN_IF_ERROR(out.write(mixed.data(), samples * 2));
  }
  return out.flush();
}

struct Usable {
  fs::path path;
  wav::WavInfo info;
};

}  // namespace

uint64_t frame_bytes(const wav::WavInfo& info) {
  // Bytes per sample times channels, with 0 channels counted as 1. Fewer than 8 bits gives 0.
  return static_cast<uint64_t>(info.bits_per_sample / 8) * std::max<uint16_t>(info.channels, 1);
}

uint64_t frame_count(const wav::WavInfo& info) {
  const uint64_t frame = frame_bytes(info);
  // A trailing partial frame is dropped; for example, data_len 10 with 4-byte frames gives 2
  // frames.
  return frame == 0 ? 0 : info.data_len / frame;
}

uint64_t duration_ms(const wav::WavInfo& info) {
  const uint64_t frames = frame_count(info);
  // Saturates instead of overflowing. A sample rate of 0 counts as 1. For example, 48000 frames at
  // 48000 Hz give 1000 ms.
  const uint64_t scaled = frames > std::numeric_limits<uint64_t>::max() / 1000
                              ? std::numeric_limits<uint64_t>::max()
                              : frames * 1000;
  return scaled / std::max<uint32_t>(info.sample_rate, 1);
}

std::optional<wav::WavInfo> playback_source(const fs::path& path) {
  Result<wav::WavInfo> info = wav::inspect(path);
  // Tracks with samples under 8 bits (frame size 0), or without one whole frame of data, cannot be
  // played.
  if (!info.ok() || info->bits_per_sample < 8) return std::nullopt;
  if (info->data_len < frame_bytes(*info)) return std::nullopt;
  return *info;
}

Status build_playback_wav(const std::optional<fs::path>& master, const std::optional<fs::path>& mic,
                          const std::optional<fs::path>& system, const fs::path& destination) {
  // A usable master wins outright; an unusable one falls through to the separate tracks.
  if (master) {
    if (std::optional<wav::WavInfo> info = playback_source(*master)) {
      return copy_payload(*master, *info, destination);
    }
  }
  std::vector<Usable> usable;
  // Mic is checked before system, so when both are usable, usable[0] is the mic and usable[1] is
  // system audio.
  for (const auto* track : {&mic, &system}) {
    if (!*track) continue;
    if (std::optional<wav::WavInfo> info = playback_source(**track)) {
      usable.push_back({**track, *info});
    }
  }
  if (usable.empty()) return Error(kNoCapturedAudioMessage);
  if (usable.size() == 1) return copy_payload(usable[0].path, usable[0].info, destination);
  const Usable& a = usable[0];  // microphone
  const Usable& b = usable[1];  // system audio
  // Only 16-bit tracks of the same format are mixed; other matching depths give the mic track
  // alone.
  if (a.info.format() == b.info.format()) {
    if (a.info.bits_per_sample == 16)
      return mix_payloads(a.path, a.info, b.path, b.info, destination);
    return copy_payload(a.path, a.info, destination);
  }
  // On equal durations the mic is kept.
  const Usable& kept = duration_ms(b.info) > duration_ms(a.info) ? b : a;
  logging::log_warn(kLogTarget, "playback tracks disagree on format, keeping the longer one: " +
                                    kept.path.string());
  return copy_payload(kept.path, kept.info, destination);
}

void repair_capture_track(const fs::path& folder, std::string_view name,
                          std::string_view log_target) {
  const fs::path path = folder / name;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // Tries first to rebuild a zeroed header from the format the track's name implies. If that
  // rebuilds nothing, it falls through to the stale-header repair.
  if (std::optional<wav::WavFormat> expected = wav::capture_track_format(name, folder)) {
    Result<bool> rebuilt = wav::rebuild_zeroed_header(path, *expected);
    if (rebuilt.ok() && *rebuilt) {
      logging::log_warn(log_target, "rebuilt zeroed WAV header: " + path.string());
      return;
    }
  }
  Result<bool> repaired = wav::repair_if_stale(path);
  // A header that cannot be repaired is only noted at debug level; the track is left as it is.
  if (!repaired.ok()) {
    logging::log_debug(log_target, "no WAV header to repair at " + path.string() + ": " +
                                       repaired.status().message());
  } else if (*repaired) {
    logging::log_warn(log_target, "repaired WAV header: " + path.string());
  }
}

void repair_capture_headers(const fs::path& folder) {
  // Each known track name in the folder; names with no file are skipped in repair_capture_track.
  for (const char* name : {"master.wav", "mic.wav", "mic_processed.wav", "system.wav",
                           "mic_raw.wav", "system_raw.wav"}) {
    repair_capture_track(folder, name, kLogTarget);
  }
}

}  // namespace kavro::live

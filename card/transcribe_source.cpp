// card/transcribe_source.cpp
#include "card/transcribe_source.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "card/file_list.h"
#include "card/opus_decoder.h"
#include "store/vault_config.h"

namespace kavro::card {

// Checking the name comes first, so a name such as "../x" or "" fails with "invalid file name:
// ..." before any folder or path is built from it.
Result<std::string> transcribe_source(const AppPaths& app, const std::string& name, int64_t sn,
                                      int64_t frame_bytes) {
  if (Status checked = check_card_file_name(name); !checked.ok()) return checked;
  Result<std::filesystem::path> dir = vault::content_dir(app, 3);
  if (!dir.ok()) return dir.status();
  Result<std::filesystem::path> opus = card_file_path(*dir, name, sn, "opus");
  if (!opus.ok()) return opus.status();
  Result<std::optional<std::string>> bytes = read_whole_file(*opus);
  if (!bytes.ok()) return bytes.status().with_prefix("read opus: ");
  // read_whole_file answers an empty optional for an absent file, which becomes NotFound with the
  // ENOENT text, e.g. "read opus: No such file or directory (os error 2)".
  if (!bytes->has_value()) return NotFound("read opus: " + os_error_text(ENOENT));
  // frame_bytes is clamped to at least 1, so 0 or a negative value reaches the decoder as 1.
  Result<CardOpusDecoder> decoder = CardOpusDecoder::create(
      /*stereo=*/true, static_cast<size_t>(std::max<int64_t>(1, frame_bytes)));
  if (!decoder.ok()) return decoder.status().with_prefix("decoder init: ");
  const std::string& data = **bytes;
  // The whole file goes to the decoder in a single push, and all the PCM it yields is what gets
  // written.
  const std::vector<int16_t> pcm =
      decoder->push(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  Result<std::filesystem::path> wav = card_file_path(*dir, name, sn, "wav");
  if (!wav.ok()) return wav.status();
  if (Status written = write_wav(*wav, pcm); !written.ok()) {
    return written.with_prefix("write wav: ");
  }
  return path_to_text(*wav);
}

}  // namespace kavro::card

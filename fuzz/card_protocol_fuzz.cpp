// fuzz/card_protocol_fuzz.cpp
// Arbitrary bytes through every parser of the recording card's wire protocol:
// control frames and their numbers, record and delete answers, advertisements,
// list pages, download packet headers, and the live stream reassembler fed
// the input cut into pieces. No crash, no hang, and what callers rely on holds.
#include <cstdint>
#include <cstdlib>

#include "card/file_list.h"
#include "card/protocol.h"

using namespace kavro::card;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);

  if (std::optional<ControlResponse> r = parse_control_response(input)) {
    if (r->fields.size() < 2 || r->key != r->fields[1]) std::abort();
    for (size_t i = 0; i < r->fields.size() + 1; ++i) (void)r->number(i);
    if (std::optional<RecordStateUpdate> u = parse_record_response(*r)) {
      if (u->stream && (u->stream->frame_size < 1 || u->stream->channels < 1)) std::abort();
    }
    (void)parse_delete_response(*r);
  }
  if (std::optional<AdvertisementFacts> f = parse_advertisement(input)) {
    if (f->device_code.size() != 3) std::abort();
  }
  FileListPage page = parse_file_list(input);
  // A complete page lists a file or says which it left out; every listed name
  // can become a file name.
  if (page.kind == FileListPage::Kind::kComplete && page.files.empty() && page.skipped.empty()) {
    std::abort();
  }
  for (const CardFile& file : page.files) {
    if (file.frame_bytes < 1 || !check_card_file_name(file.name).ok()) std::abort();
  }
  if (packet_payload(input).size() > input.size()) std::abort();

  // The reassembler over pieces cut by the first byte of each piece.
  StreamReassembler reassembler;
  size_t pos = 0;
  while (pos < size) {
    const size_t len = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    const Bytes piece(data + pos, data + pos + len);
    if (std::optional<Bytes> chunk = reassembler.feed(piece)) {
      if (chunk->size() > StreamReassembler::kMaxChunk) std::abort();
    }
    pos += len;
  }
  return 0;
}

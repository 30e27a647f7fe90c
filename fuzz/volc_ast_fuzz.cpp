// fuzz/volc_ast_fuzz.cpp
// Arbitrary bytes as a Volcano Engine reply: the field reader and the reply
// decoding must never crash nor read past the input. The same bytes also
// shape a request (event, languages, session id, audio) that must read back
// field for field with the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "live/providers/volc_ast.h"

namespace volc = kavro::live::volc_ast;

namespace {

// Printable ASCII text from the input, at most `max` bytes.
std::string ascii(std::string_view& in, size_t max) {
  std::string out;
  while (!in.empty() && out.size() < max) {
    const auto c = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    if (c == 0) break;
    out.push_back(static_cast<char>(0x21 + c % 0x5E));
  }
  return out;
}

std::string_view nested(volc::Reader& reader, uint32_t number) {
  auto f = reader.next_field();
  if (!f.ok() || !f->has_value() || (*f)->number != number ||
      (*f)->kind != volc::Field::Kind::kBytes) {
    std::abort();
  }
  return (*f)->bytes;
}

void check_round_trip(std::string_view in) {
  if (in.empty()) return;
  static constexpr int32_t kEvents[] = {100, 200, 102};
  const int32_t event = kEvents[static_cast<uint8_t>(in.front()) % 3];
  in.remove_prefix(1);
  volc::SessionConfig config;
  config.provider_session_id = ascii(in, 40);
  config.source_language = ascii(in, 8);
  config.target_language = ascii(in, 8);
  config.auto_source = config.source_language.empty();
  const std::string audio(in.substr(0, 4000));
  const std::string request = volc::encode_request(event, config, audio);

  volc::Reader reader(request);
  if (!config.provider_session_id.empty()) {
    volc::Reader meta(nested(reader, 1));
    if (meta.next_field()->value().bytes != config.provider_session_id) std::abort();
  }
  auto e = reader.next_field();
  if (!e.ok() || !e->has_value() || (*e)->number != 2 ||
      (*e)->value != static_cast<uint64_t>(event)) {
    std::abort();
  }
  nested(reader, 3);
  volc::Reader source(nested(reader, 4));
  std::string got_audio;
  while (true) {
    auto f = source.next_field();
    if (!f.ok()) std::abort();
    if (!f->has_value()) break;
    if ((*f)->number == 14) got_audio = std::string((*f)->bytes);
  }
  if (got_audio != audio) std::abort();
  volc::Reader params(nested(reader, 6));
  std::string source_language, target_language;
  bool auto_source = false;
  while (true) {
    auto f = params.next_field();
    if (!f.ok()) std::abort();
    if (!f->has_value()) break;
    if ((*f)->number == 2) source_language = std::string((*f)->bytes);
    if ((*f)->number == 3) target_language = std::string((*f)->bytes);
    if ((*f)->number == 6) auto_source = (*f)->value == 1;
  }
  if (source_language != config.source_language || target_language != config.target_language ||
      auto_source != config.auto_source) {
    std::abort();
  }
  auto end = reader.next_field();
  if (!end.ok() || end->has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  volc::Reader reader(bytes);
  while (true) {
    auto f = reader.next_field();
    if (!f.ok() || !f->has_value()) break;
    if (reader.position() > bytes.size()) std::abort();
  }
  kavro::Result<volc::Response> response = volc::decode_response(bytes);
  if (response.ok()) (void)volc::event_name(response->event);
  check_round_trip(bytes);
  return 0;
}

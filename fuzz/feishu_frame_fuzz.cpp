// fuzz/feishu_frame_fuzz.cpp
// Arbitrary bytes as a long-connection frame: decode_frame must never crash,
// a decoded frame must survive encode and decode unchanged, and its fragment
// headers fed to a FragmentCache must keep the cache within its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feishu/frame_codec.h"
#include "testing/fake_clock.h"

using kavro::feishu::FragmentCache;
using kavro::feishu::PbbFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kavro::testing::FakeClock clock;
  static FragmentCache cache(clock);
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  kavro::Result<PbbFrame> frame = kavro::feishu::decode_frame(bytes);
  if (!frame.ok()) return 0;
  kavro::Result<PbbFrame> again = kavro::feishu::decode_frame(kavro::feishu::encode_frame(*frame));
  if (!again.ok() || !(*again == *frame)) std::abort();

  auto number = [&](const char *key, uint64_t fallback) {
    std::optional<std::string_view> text = frame->header(key);
    std::optional<uint64_t> n = text ? kavro::feishu::parse_header_number(*text) : std::nullopt;
    return n.value_or(fallback);
  };
  std::string id(frame->header("message_id").value_or(""));
  clock.advance(std::chrono::seconds(frame->seq_id % 400));
  cache.push(id, number("sum", 1), number("seq", 0), frame->payload);
  cache.sweep(std::chrono::seconds(300));
  if (cache.size() > FragmentCache::kMaxAssemblies || cache.bytes() > FragmentCache::kMaxBytes) {
    std::abort();
  }
  return 0;
}

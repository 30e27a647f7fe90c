// fuzz/updater_manifest_fuzz.cpp
// Arbitrary bytes as the update host's answers (fuzz/loopback_answer.h cuts
// them in two: the first endpoint's and the second's): the update check must
// never crash, an offered update is newer than this version, and its
// signature text is read as the download would read it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "framework/updater.h"
#include "framework/updater_signature.h"
#include "fuzz/loopback_answer.h"

namespace framework = kavro::framework;
using kavro::fuzzing::LoopbackAnswer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoopbackAnswer& peer = LoopbackAnswer::instance();
  peer.set_answers(
      LoopbackAnswer::answers_of(std::string_view(reinterpret_cast<const char*>(data), size), 2));
  framework::UpdaterSettings settings;
  settings.endpoints = {peer.base() + "/updates/latest.json", peer.base() + "/mirror/latest.json"};
  settings.current_version = "1.1.13";
  settings.target = "linux-x86_64";
  settings.http.total_timeout = std::chrono::seconds(5);
  const framework::Updater updater(settings);
  kavro::Result<std::optional<framework::UpdateInfo>> offered = updater.check();
  if (!offered.ok() || !offered->has_value()) return 0;
  const framework::UpdateInfo& info = **offered;
  kavro::Result<int> order = framework::compare_versions(info.version, "1.1.13");
  if (!order.ok() || *order <= 0) std::abort();
  if (kavro::Result<std::string> text = kavro::base64_decode(info.signature); text.ok()) {
    (void)framework::parse_minisign_signature(*text);
  }
  return 0;
}

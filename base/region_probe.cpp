// base/region_probe.cpp
#include "base/region_probe.h"

#include <cstdlib>

#include "base/json.h"
#include "base/json_parse.h"
#include "base/path_text.h"
#include "base/process.h"

namespace kavro {
namespace {

// A hang of curl itself (it normally ends at its own -m) must not hold the
// caller for ever.
constexpr std::chrono::seconds kChildLimit{30};
// An answer is a few hundred bytes; more is kept only in part (its end), and
// a cut answer does not read as JSON.
constexpr size_t kAnswerBytes = 64 * 1024;

const char* const kProxyVariables[] = {"http_proxy",  "https_proxy", "all_proxy", "HTTP_PROXY",
                                       "HTTPS_PROXY", "ALL_PROXY",   "no_proxy",  "NO_PROXY"};

}  // namespace

RegionProbeSettings RegionProbeSettings::from_environment(
    const std::function<const char*(const char*)>& getenv) {
  const auto read = [&](const char* name) -> const char* {
    return getenv ? getenv(name) : std::getenv(name);
  };
  RegionProbeSettings settings;
  if (const char* url = read("KAVRO_REGION_PROBE_PRIMARY_URL"); url != nullptr && *url != '\0') {
    settings.primary_url = url;
  }
  if (const char* url = read("KAVRO_REGION_PROBE_SECONDARY_URL"); url != nullptr && *url != '\0') {
    settings.secondary_url = url;
  }
  return settings;
}

std::vector<std::string> region_probe_argv(const RegionProbeSettings& settings,
                                           const std::string& url) {
  return {settings.curl_program, "-fsSL", "--connect-timeout", settings.connect_timeout, "-m",
          settings.max_time,     url};
}

std::optional<std::string> country_code_from_answer(std::string_view output) {
  const Json doc = parse_json(utf8_lossy(output)).value_or(Json());
  if (!doc.is_object()) return std::nullopt;
  std::string code;
  if (auto it = doc.find("country"); it != doc.end() && it->is_string()) {
    code = it->get<std::string>();
  } else if (auto it2 = doc.find("countryCode"); it2 != doc.end() && it2->is_string()) {
    code = it2->get<std::string>();
  }
  if (code.empty()) return std::nullopt;
  return code;
}

std::string_view region_for_code(std::string_view code) {
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (code.size() == 2 && lower(code[0]) == 'c' && lower(code[1]) == 'n') return kRegionCn;
  return kRegionGlobal;
}

std::string_view RegionProbe::region() {
  std::call_once(once_, [this] { region_ = probe(); });
  return region_;
}

std::string_view RegionProbe::probe() const {
  for (const std::string& url : {settings_.primary_url, settings_.secondary_url}) {
    if (std::optional<std::string> code = ask(url)) return region_for_code(*code);
  }
  return kRegionGlobal;
}

std::optional<std::string> RegionProbe::ask(const std::string& url) const {
  ProcessOptions options;
  options.argv = region_probe_argv(settings_, url);
  options.stdout_mode = Stdio::kCapture;
  options.stderr_mode = Stdio::kCapture;  // read and dropped
  options.timeout = kChildLimit;
  options.max_capture = kAnswerBytes;
  if (settings_.ignore_proxy_environment) {
    options.unset_env.assign(std::begin(kProxyVariables), std::end(kProxyVariables));
  }
  Result<ProcessOutput> ran = run_process(options);
  if (!ran.ok() || !ran->status.success()) return std::nullopt;
  return country_code_from_answer(ran->stdout_text);
}

std::string_view detect_net_region() {
  static RegionProbe probe(RegionProbeSettings::from_environment());
  return probe.region();
}

}  // namespace kavro

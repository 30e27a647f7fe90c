// base/region_probe.h
// The network region: "cn" when an IP-geolocation service places the public
// address in China, "global" otherwise. The first caller runs the probe (the
// `curl` program against two services, in order, until one gives a country
// code; curl's own limits, 3 s to connect and 5 s in all, and at most 64 KiB
// of an answer kept) and waits for it; the value then stays for the life of
// the process.
//
//   std::string_view region = detect_net_region();   // "cn" or "global"
//
// The model download and the speech engines pass the value on as the argument
// after `--region`. The endpoints can be moved by environment
// (KAVRO_REGION_PROBE_PRIMARY_URL, KAVRO_REGION_PROBE_SECONDARY_URL) or, in
// code, by the settings of a RegionProbe. Any thread may call; concurrent
// first callers share one probe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

inline constexpr std::string_view kRegionCn = "cn";
inline constexpr std::string_view kRegionGlobal = "global";

struct RegionProbeSettings {
  // Answers a JSON object with the country code in `country`.
  std::string primary_url = "https://ipinfo.io/json";
  // Answers a JSON object with the country code in `countryCode`.
  std::string secondary_url = "http://ip-api.com/json/?fields=countryCode";
  std::string curl_program = "curl";
  // curl's --connect-timeout and -m values, in seconds.
  std::string connect_timeout = "3";
  std::string max_time = "5";
  // Tests: run curl without the environment's proxy settings.
  bool ignore_proxy_environment = false;

  // The defaults with the environment's endpoint overrides; `getenv` is
  // ::getenv unless a test passes its own.
  static RegionProbeSettings from_environment(
      const std::function<const char*(const char*)>& getenv = nullptr);
};

// The argument vector for one endpoint:
// {curl, "-fsSL", "--connect-timeout", "3", "-m", "5", url}.
std::vector<std::string> region_probe_argv(const RegionProbeSettings& settings,
                                           const std::string& url);

// The country code in an endpoint's standard output, or nothing: the output
// (read as UTF-8, ill-formed bytes replaced) must be exactly one JSON object;
// `country` decides when it is a string (an empty one means no code, without
// looking further), otherwise `countryCode` when it is a non-empty string.
std::optional<std::string> country_code_from_answer(std::string_view output);

// "cn" for a two-letter code equal to CN in any letter case, else "global".
std::string_view region_for_code(std::string_view code);

// One probe, run at most once per object.
class RegionProbe {
 public:
  explicit RegionProbe(RegionProbeSettings settings) : settings_(std::move(settings)) {}

  // Probes on the first call (blocking, up to about twice curl's -m), then
  // answers the kept value. Never fails: no answer from either endpoint
  // gives "global".
  std::string_view region();

 private:
  std::string_view probe() const;
  std::optional<std::string> ask(const std::string& url) const;

  const RegionProbeSettings settings_;
  std::once_flag once_;
  std::string_view region_ = kRegionGlobal;  // written once, inside once_
};

// The process's region, probed with RegionProbeSettings::from_environment()
// on the first call.
std::string_view detect_net_region();

}  // namespace kavro

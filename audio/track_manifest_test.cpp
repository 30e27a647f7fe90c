// audio/track_manifest_test.cpp
#include "audio/track_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kavro::audio_contract::manifest {
namespace {

using ::kavro::testing::TempDir;
using ::kavro::testing::write_file;
using ::testing::StartsWith;

// What the capture program writes at the finish of a dual-channel capture with
// echo cancellation: pretty-printed, keys sorted.
constexpr const char* kCaptureFile = R"({
  "degradedIntervalsMs" : [
    [
      20,
      40
    ],
    [
      100,
      150
    ]
  ],
  "engine" : "webrtc-aec3-1.3",
  "sampleRate" : 48000,
  "tracks" : [
    {
      "channels" : 1,
      "file" : "mic_raw.wav",
      "id" : "mic_raw",
      "processed" : false,
      "role" : "mic",
      "sampleRate" : 48000
    },
    {
      "channels" : 2,
      "file" : "system_raw.wav",
      "id" : "system_raw",
      "processed" : false,
      "role" : "system",
      "sampleRate" : 48000
    },
    {
      "channels" : 1,
      "file" : "mic_processed.wav",
      "id" : "mic_processed",
      "processed" : true,
      "role" : "mic",
      "sampleRate" : 16000
    },
    {
      "channels" : 1,
      "file" : "system.wav",
      "id" : "system_processed",
      "processed" : false,
      "role" : "system",
      "sampleRate" : 16000
    }
  ],
  "version" : 1
})";

TEST(TrackManifest, ReadsWhatTheCaptureProgramWrites) {
  auto m = parse_manifest(kCaptureFile);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->engine, "webrtc-aec3-1.3");
  EXPECT_EQ(m->sample_rate, 48000u);
  ASSERT_EQ(m->tracks.size(), 4u);
  EXPECT_EQ(m->tracks[1], (TrackEntry{"system_raw", "system_raw.wav", TrackRole::system, false,
                                      48000, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(m->tracks[2].id, "mic_processed");
  EXPECT_TRUE(m->tracks[2].processed);
  EXPECT_EQ(m->tracks[3].file, "system.wav");
  EXPECT_FALSE(m->tracks[3].processed);
  using Interval = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(m->degraded_intervals_ms, (std::vector<Interval>{{20, 40}, {100, 150}}));
  EXPECT_FALSE(m->session_id || m->created_at || m->devices);
  EXPECT_TRUE(m->gaps.empty());

  // Its JSON value holds exactly the file's members and values.
  EXPECT_EQ(m->serialize(), Json::parse(kCaptureFile));
  EXPECT_EQ(m->serialize().size(), 5u);
}

TEST(TrackManifest, ReadManifestFromDisk) {
  TempDir dir;
  write_file(dir / "tracks.json", kCaptureFile);
  auto m = read_manifest(dir / "tracks.json");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, *parse_manifest(kCaptureFile));

  // A single-source capture folder has no manifest.
  auto missing = read_manifest(dir / "none" / "tracks.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

const std::string kEntry =
    R"({"id":"mic_raw","file":"mic_raw.wav","role":"mic","processed":false,"sampleRate":48000,"channels":1})";
// The four required top-level members around `tracks`, then `extra` members.
std::string doc(const std::string& tracks, const std::string& extra = "") {
  return R"({"version":1,"engine":"none","sampleRate":48000,"tracks":[)" + tracks + "]" + extra +
         "}";
}
std::string with(const std::string& extra) { return doc(kEntry, "," + extra); }
// A track entry with the members that every case keeps, then `members`.
std::string entry(const std::string& members) {
  return R"({"id":"a","file":"a.wav","processed":true,"sampleRate":16000,)" + members + "}";
}

struct Case {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
  // False where a value in memory cannot repeat the text's number exactly.
  bool same_message_from_value = true;
};

// Each text is read from text and, as a JSON value, through `deserialize`; both
// give the same answer.
TEST(TrackManifest, ReadingRules) {
  const std::string big64 = "18446744073709551615";
  const Case cases[] = {
      // Top level.
      {"minimal", doc(""), ""},
      {"top level is an array", "[]", "expected a JSON object at the top level, found an array"},
      {"top level is a string", R"("tracks")",
       "expected a JSON object at the top level, found a string"},
      {"missing version", R"({"engine":"none","sampleRate":48000,"tracks":[]})",
       R"(missing member "version")"},
      {"missing engine", R"({"version":1,"sampleRate":48000,"tracks":[]})",
       R"(missing member "engine")"},
      {"missing sampleRate", R"({"version":1,"engine":"none","tracks":[]})",
       R"(missing member "sampleRate")"},
      {"missing tracks", R"({"version":1,"engine":"none","sampleRate":48000})",
       R"(missing member "tracks")"},
      {"first missing in declaration order", R"({"tracks":[]})", R"(missing member "version")"},
      {"version other than 1", R"({"version":7,"engine":"none","sampleRate":48000,"tracks":[]})",
       ""},
      // Duplicate keys.
      {"engine twice, equal values", with(R"("engine":"none")"), R"(duplicate member "engine")"},
      {"id twice in an entry", doc(entry(R"("role":"mic","channels":1,"id":"b")")),
       R"(tracks[0]: duplicate member "id")"},
      {"sessionId twice, first null", with(R"("sessionId":null,"sessionId":"s")"),
       R"(duplicate member "sessionId")"},
      {"devices.mic twice", with(R"("devices":{"mic":{},"mic":null})"),
       R"(devices: duplicate member "mic")"},
      {"unknown key twice", with(R"("extra":1,"extra":[2])"), ""},
      {"known names inside an unknown value",
       with(R"("extra":{"engine":1,"engine":{"version":[]}})"), ""},
      // Integer widths.
      {"sampleRate 48000.0", R"({"version":1,"engine":"none","sampleRate":48000.0,"tracks":[]})",
       "sampleRate: expected an unsigned 32-bit integer, found 48000.0"},
      {"sampleRate -1", R"({"version":1,"engine":"none","sampleRate":-1,"tracks":[]})",
       "sampleRate: expected an unsigned 32-bit integer, found -1"},
      {"sampleRate 4294967295",
       R"({"version":1,"engine":"none","sampleRate":4294967295,"tracks":[]})", ""},
      {"sampleRate 4294967296",
       R"({"version":1,"engine":"none","sampleRate":4294967296,"tracks":[]})",
       "sampleRate: expected an unsigned 32-bit integer, found 4294967296"},
      {"version -0 is zero", R"({"version":-0,"engine":"none","sampleRate":1,"tracks":[]})", ""},
      {"version as a string", R"({"version":"1","engine":"none","sampleRate":1,"tracks":[]})",
       "version: expected an unsigned 32-bit integer, found a string"},
      {"channels 65535", doc(entry(R"("role":"mic","channels":65535)")), ""},
      {"channels 70000", doc(entry(R"("role":"mic","channels":70000)")),
       "tracks[0].channels: expected an unsigned 16-bit integer, found 70000"},
      {"bitsPerSample 65536", doc(entry(R"("role":"mic","channels":1,"bitsPerSample":65536)")),
       "tracks[0].bitsPerSample: expected an unsigned 16-bit integer, found 65536"},
      {"gap at the 64-bit limit",
       with(R"("gaps":[{"track":"mic","startMs":0,"endMs":)" + big64 + R"(,"reason":"r"}])"), ""},
      {"gap beyond 64 bits",
       with(R"("gaps":[{"track":"mic","startMs":18446744073709551616,"endMs":1,"reason":"r"}])"),
       "gaps[0].startMs: expected an unsigned 64-bit integer, found 18446744073709551616", false},
      // Roles.
      {"role system", doc(entry(R"("role":"system","channels":1)")), ""},
      {"role Mic", doc(entry(R"("role":"Mic","channels":1)")),
       R"(tracks[0].role: expected "mic" or "system", found "Mic")"},
      {"role MIC", doc(kEntry + "," + entry(R"("role":"MIC","channels":1)")),
       R"(tracks[1].role: expected "mic" or "system", found "MIC")"},
      {"role both", doc(entry(R"("role":"both","channels":1)")),
       R"(tracks[0].role: expected "mic" or "system", found "both")"},
      {"role as an object", doc(entry(R"("role":{"mic":null},"channels":1)")),
       R"(tracks[0].role: expected "mic" or "system", found an object)"},
      {"role missing", doc(entry(R"("channels":1)")), R"(tracks[0]: missing member "role")"},
      // Types and nulls.
      {"processed 1",
       R"({"version":1,"engine":"none","sampleRate":1,"tracks":[{"id":"a","file":"f","role":"mic","processed":1,"sampleRate":1,"channels":1}]})",
       "tracks[0].processed: expected a boolean, found 1"},
      {"tracks as an object", R"({"version":1,"engine":"none","sampleRate":1,"tracks":{}})",
       "tracks: expected an array, found an object"},
      {"an entry that is an array", doc("[]"), "tracks[0]: expected an object, found an array"},
      {"null optionals read as absent", with(R"("sessionId":null,"createdAt":null,"devices":null)"),
       ""},
      {"null entry optionals",
       doc(entry(R"("role":"mic","channels":1,"bitsPerSample":null,"sampleFormat":null)")), ""},
      {"null device slots", with(R"("devices":{"mic":null,"system":null})"), ""},
      {"engine null", R"({"version":1,"engine":null,"sampleRate":1,"tracks":[]})",
       "engine: expected a string, found null"},
      {"degradedIntervalsMs null", with(R"("degradedIntervalsMs":null)"),
       "degradedIntervalsMs: expected an array, found null"},
      {"gaps null", with(R"("gaps":null)"), "gaps: expected an array, found null"},
      {"device name null", with(R"("devices":{"mic":{"name":null}})"),
       "devices.mic.name: expected a string, found null"},
      {"device asRequested null", with(R"("devices":{"system":{"asRequested":null}})"),
       "devices.system.asRequested: expected a boolean, found null"},
      {"device rawMode as a string", with(R"("devices":{"mic":{"rawMode":"yes"}})"),
       "devices.mic.rawMode: expected a boolean, found a string"},
      {"gap without reason", with(R"("gaps":[{"track":"mic","startMs":1,"endMs":2}])"),
       R"(gaps[0]: missing member "reason")"},
      // Intervals.
      {"empty interval list", with(R"("degradedIntervalsMs":[])"), ""},
      {"interval with one value", with(R"("degradedIntervalsMs":[[20]])"),
       "degradedIntervalsMs[0]: an interval must hold exactly two values"},
      {"interval with three values", with(R"("degradedIntervalsMs":[[1,2],[20,40,60]])"),
       "degradedIntervalsMs[1]: an interval must hold exactly two values"},
      {"empty interval", with(R"("degradedIntervalsMs":[[]])"),
       "degradedIntervalsMs[0]: an interval must hold exactly two values"},
      {"interval that is a number", with(R"("degradedIntervalsMs":[5])"),
       "degradedIntervalsMs[0]: expected an array, found 5"},
      {"negative interval end", with(R"("degradedIntervalsMs":[[1,-2]])"),
       "degradedIntervalsMs[0][1]: expected an unsigned 64-bit integer, found -2"},
      {"fractional interval end", with(R"("degradedIntervalsMs":[[1,2],[3,4.5]])"),
       "degradedIntervalsMs[1][1]: expected an unsigned 64-bit integer, found 4.5"},
      {"nested interval", with(R"("degradedIntervalsMs":[[[1],2]])"),
       "degradedIntervalsMs[0][0]: expected an unsigned 64-bit integer, found an array"},
      // Unknown members at every level are skipped.
      {"unknown members everywhere",
       doc(entry(R"("role":"mic","channels":1,"gain":[1,{"a":null}])"),
           R"(,"note":{"x":[[[]]]},"devices":{"usb":1,"mic":{"vendor":"v"}},)"
           R"("gaps":[{"track":"t","startMs":1,"endMs":2,"reason":"r","why":{}}])"),
       ""},
  };
  for (const Case& c : cases) {
    auto from_text = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(from_text.ok()) << c.name << ": " << from_text.error();
    } else {
      EXPECT_EQ(from_text.error(), c.error) << c.name;
    }
    // The same document as a value in memory (duplicates are lost in a value,
    // so those cases are left out).
    if (std::string(c.name).find("twice") != std::string::npos) continue;
    auto from_value = TrackManifest::deserialize(Json::parse(c.text));
    EXPECT_EQ(from_value.ok(), from_text.ok()) << c.name;
    if (c.same_message_from_value) {
      EXPECT_EQ(from_value.error(), from_text.error()) << c.name;
    }
    if (from_text.ok() && from_value.ok()) {
      EXPECT_EQ(*from_value, *from_text) << c.name;
    }
  }
}

TEST(TrackManifest, MalformedText) {
  const std::string valid = doc(kEntry);
  for (const std::string& text :
       {std::string(), std::string("   "), std::string("{"), std::string(R"({"version":1,})"),
        valid + " {}", valid + "x", std::string("nul"), std::string("{\"engine\":\"\xff\"}"),
        valid + " // comment"}) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_THAT(m.error(), StartsWith("invalid JSON: ")) << text;
  }
  // Whitespace around the object is fine.
  EXPECT_TRUE(parse_manifest(" \n\t" + doc(kEntry) + "\r\n ").ok());
}

TEST(TrackManifest, DeepUnknownValuesCostNoRecursion) {
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto m = parse_manifest(with(R"("deep":)" + deep));
  EXPECT_TRUE(m.ok()) << m.error();
}

TEST(TrackManifest, OptionalMembersInTheJsonValue) {
  auto m = parse_manifest(
      doc(entry(R"("role":"mic","channels":1,"bitsPerSample":16)") + "," + kEntry,
          R"(,"sessionId":null,"createdAt":"2025-01-02T03:04:05Z","devices":{"mic":{}},"note":1,)"
          R"("gaps":[{"track":"mic","startMs":5,"endMs":9,"reason":"stall"}])"));
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(m->devices.has_value());
  EXPECT_EQ(m->devices->mic, (DeviceInfo{"", "", false, true}));
  EXPECT_FALSE(m->devices->system.has_value());

  const Json expected = Json::parse(R"({
    "version": 1, "engine": "none", "sampleRate": 48000,
    "tracks": [
      {"id":"a","file":"a.wav","role":"mic","processed":true,"sampleRate":16000,"channels":1,
       "bitsPerSample":16},
      {"id":"mic_raw","file":"mic_raw.wav","role":"mic","processed":false,"sampleRate":48000,
       "channels":1}
    ],
    "degradedIntervalsMs": [],
    "createdAt": "2025-01-02T03:04:05Z",
    "devices": {"mic": {"endpointId":"","name":"","rawMode":false,"asRequested":true}},
    "gaps": [{"track":"mic","startMs":5,"endMs":9,"reason":"stall"}]
  })");
  const Json value = m->serialize();
  EXPECT_EQ(value, expected);
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "degradedIntervalsMs", "devices", "engine",
                                            "gaps", "sampleRate", "tracks", "version"}));
  EXPECT_EQ(TrackManifest::deserialize(value).value(), *m);
}

TEST(TrackManifest, AbsentAndEmptyListsInTheJsonValue) {
  auto m = parse_manifest(with(R"("gaps":[])"));
  ASSERT_TRUE(m.ok()) << m.error();
  const Json value = m->serialize();
  EXPECT_FALSE(value.contains("gaps"));
  EXPECT_EQ(value.at("degradedIntervalsMs"), Json::array());
  EXPECT_FALSE(value.contains("sessionId"));
  EXPECT_FALSE(value.at("tracks")[0].contains("bitsPerSample"));
  EXPECT_FALSE(value.at("tracks")[0].contains("sampleFormat"));
}

TEST(TrackManifest, ValuesBuiltInMemoryWithSignedIntegers) {
  // A value assembled in code holds signed integers; non-negative ones read.
  Json v = {{"version", 1},
            {"engine", "none"},
            {"sampleRate", 48000},
            {"tracks", Json::array()},
            {"degradedIntervalsMs", {{1, 2}}}};
  auto m = TrackManifest::deserialize(v);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->degraded_intervals_ms.at(0), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  v["sampleRate"] = -5;
  EXPECT_EQ(TrackManifest::deserialize(v).error(),
            "sampleRate: expected an unsigned 32-bit integer, found -5");
}

TEST(TrackManifest, EveryMemberSurvivesTheJsonValue) {
  TrackManifest m;
  m.version = 4294967295u;
  m.engine = "webrtc-aec3-1.3";
  m.sample_rate = 48000;
  m.tracks = {{"x", "x.wav", TrackRole::system, true, 16000, 65535, 32, "float"}};
  m.degraded_intervals_ms = {{0, 18446744073709551615ull}};
  m.session_id = "s";
  m.created_at = "";
  m.devices = Devices{DeviceInfo{"id", "name", true, false}, DeviceInfo{}};
  m.gaps = {{"mic", 1, 2, "r"}, {"system", 3, 4, ""}};
  auto back = TrackManifest::deserialize(m.serialize());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
  auto from_text = parse_manifest(m.serialize().dump(2));
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, m);
}

}  // namespace
}  // namespace kavro::audio_contract::manifest

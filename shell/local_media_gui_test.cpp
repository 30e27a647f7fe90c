// shell/local_media_gui_test.cpp
// End to end with a display: the real kavro-desk with WebKitGTK under a
// private Xvfb plays a recording through the loopback media endpoint (an
// <audio> element plays, seeks to 20 s and reports "seeked"), shows an image
// through the `local-media` scheme, and keeps answering both after its
// content moved into a vault folder (on another file system where there is
// one) and back, with the record's "sourcePath" following the file.
#include <gtest/gtest.h>

#include <string>

#include "manifest/app_config.h"
#include "shell/desktop_gui_test_fixture.h"
#include "store/record_store.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;
using test::eval;
using test::page_value;
using test::Xvfb;

// A 3×2 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00"
    "\x00\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\xda\x63"
    "\xf8\xcf\xc0\x00\x41\x0c\x70\x16\x00\x41\xd2\x05\xfb\x6f\xf1\x16\xc7\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    73);

constexpr char kRecordId[] = "local:live:s1";
constexpr char kRecordPath[] = "local%3Alive%3As1";  // its media path
constexpr char kImagePath[] = "inspiration%3A1234%2Fphoto%2Epng";

// Plays `url` in a new <audio> element; once it plays, seeks to 20 s. What
// happened lands in window.__audio.
std::string play_and_seek_script(const std::string& url) {
  return R"JS((() => {
  const a = document.createElement('audio');
  const seen = { playing: false };
  window.__audio = seen;
  a.addEventListener('loadedmetadata', () => { seen.duration = a.duration; });
  a.addEventListener('playing', () => {
    if (seen.playing) return;
    seen.playing = true;
    a.currentTime = 20;
  });
  a.addEventListener('seeked', () => { seen.seeked = a.currentTime; a.pause(); });
  a.addEventListener('error', () => { seen.error = a.error ? a.error.code + ': ' + a.error.message : 'error'; });
  a.src = )JS" +
         Json(url).dump() +
         R"JS(;
  document.body.appendChild(a);
  a.play().catch((e) => { seen.error = String(e); });
  return null;
})())JS";
}

// Loads `url` as an image; window.__image becomes [width, height] or "error".
std::string load_image_script(const std::string& url) {
  return R"JS((() => {
  window.__image = null;
  const img = new Image();
  img.onload = () => { window.__image = [img.naturalWidth, img.naturalHeight]; };
  img.onerror = () => { window.__image = 'error'; };
  img.src = )JS" +
         Json(url).dump() +
         R"JS(;
  document.body.appendChild(img);
  return null;
})())JS";
}

// Fetches `url`; window.__fetched becomes [status, bytes] or the failure.
std::string fetch_script(const std::string& url) {
  return R"JS((() => {
  window.__fetched = null;
  fetch()JS" +
         Json(url).dump() +
         R"JS().then(async (r) => { window.__fetched = [r.status, (await r.arrayBuffer()).byteLength]; },
                  (e) => { window.__fetched = String(e); });
  return null;
})())JS";
}

Json fetched(ControlClient& client, const std::string& url) {
  eval(client, fetch_script(url));
  return page_value(client, "window.__fetched");
}

std::string source_path(const fs::path& data) {
  Result<std::vector<Json>> records =
      store::read_array(data / "local-transcriptions" / "index.json");
  if (!records.ok() || records->empty()) return "<unreadable>";
  return (*records)[0].value("sourcePath", "<none>");
}

TEST(LocalMediaInTheWebView, RecordingsPlayAndImagesShowAlsoAfterRelocation) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "sox");
  const fs::path xvfb = *testing::find_program("Xvfb");
  const fs::path sox = *testing::find_program("sox");
  testing::TempDir dir;
  test::Env env = test::private_env(dir);
  const fs::path data = fs::path(*env["XDG_DATA_HOME"]) / manifest::kIdentifier;

  // A 32 s recording of a live session, filed as its record, and a note's image.
  const fs::path session = data / "live-translations" / "recovery" / "s1";
  testing::write_file(session / "session.json", "{}");
  Child make_wav(sox,
                 {"-n", "-r", "16000", "-c", "1", "-b", "16", (session / "mic.wav").string(),
                  "synth", "32", "sine", "440"},
                 {}, dir / "sox");
  ASSERT_EQ(make_wav.wait_exit(60s), std::optional<int>(0)) << make_wav.err_text();
  const auto wav_size = static_cast<int64_t>(fs::file_size(session / "mic.wav"));
  ASSERT_TRUE(store::write_array(data / "local-transcriptions" / "index.json",
                                 {Json{{"id", kRecordId},
                                       {"sourcePath", (session / "mic.wav").string()},
                                       {"updatedAt", "2025-01-31T08:15:09.007Z"}}})
                  .ok());
  testing::write_file(data / "inspirations" / "1234" / "photo.png", kPng);

  Xvfb server(xvfb, dir);
  ASSERT_FALSE(server.display().empty()) << testing::read_file(dir / "xvfb.err");
  env["DISPLAY"] = server.display();
  const fs::path socket = dir / "control.sock";
  Child desk(test::desk_binary(), {"--control-socket", socket.string()}, env, dir / "desk");
  ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();
  // The program's page is up once it shows the version it asked the core for.
  ASSERT_TRUE(test::page_shows(client, "document.getElementById('version').textContent",
                               manifest::kVersion))
      << desk.err_text();

  // The loopback URL that a command would hand the page.
  const Json url_answer = client.seam("media_url", {{"mediaId", kRecordId}, {"version", "1"}});
  ASSERT_TRUE(url_answer["ok"].is_string()) << url_answer.dump();
  const std::string audio_url = url_answer["ok"];

  // The media element plays through the endpoint, seeks to 20 s and says so.
  eval(client, play_and_seek_script(audio_url));
  const Json audio = page_value(
      client,
      "(window.__audio.seeked !== undefined || window.__audio.error) ? window.__audio : null");
  ASSERT_TRUE(audio.is_object() && !audio.contains("error"))
      << eval(client, "window.__audio").dump() << desk.err_text();
  EXPECT_EQ(audio["playing"], true);
  EXPECT_NEAR(audio["duration"].get<double>(), 32.0, 0.1);
  EXPECT_NEAR(audio["seeked"].get<double>(), 20.0, 0.5);

  // The image through the custom scheme.
  const std::string image_url = std::string("local-media://localhost/") + kImagePath;
  eval(client, load_image_script(image_url));
  EXPECT_EQ(page_value(client, "window.__image"), Json::array({3, 2}));

  const std::string scheme_url = std::string("local-media://localhost/") + kRecordPath;
  EXPECT_EQ(fetched(client, scheme_url), Json::array({200, wav_size}));

  // Into a vault folder, on another file system where there is one, and back.
  testing::OtherFileSystemDir other(dir.path());
  const fs::path vault = (other.path().empty() ? dir.path() : other.path()) / "Vault";
  const Json there = client.command("vault_config_save",
                                    {{"config", {{"enabled", true}, {"path", vault.string()}}}});
  ASSERT_EQ(there["ok"], (Json{{"enabled", true}, {"path", vault.string()}})) << there.dump();
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(source_path(data), (vault / "Recordings" / "s1" / "mic.wav").string());
  EXPECT_TRUE(fs::exists(vault / "Inspirations" / "1234" / "photo.png"));
  EXPECT_EQ(fetched(client, scheme_url), Json::array({200, wav_size}));
  EXPECT_EQ(fetched(client, audio_url), Json::array({200, wav_size}));
  eval(client, load_image_script(image_url + "?v=2"));
  EXPECT_EQ(page_value(client, "window.__image"), Json::array({3, 2}));

  const Json back = client.command("vault_config_save",
                                   {{"config", {{"enabled", false}, {"path", vault.string()}}}});
  ASSERT_EQ(back["ok"], (Json{{"enabled", false}, {"path", vault.string()}})) << back.dump();
  EXPECT_EQ(source_path(data), (session / "mic.wav").string());
  EXPECT_TRUE(fs::exists(data / "inspirations" / "1234" / "photo.png"));
  EXPECT_EQ(fetched(client, scheme_url), Json::array({200, wav_size}));
  eval(client, play_and_seek_script(audio_url));
  const Json again = page_value(
      client,
      "(window.__audio.seeked !== undefined || window.__audio.error) ? window.__audio : null");
  EXPECT_NEAR(again.value("seeked", -1.0), 20.0, 0.5) << again.dump();

  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell

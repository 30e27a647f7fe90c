// card/session_test.cpp
// The session task against a simulated card, on fake time, run inline on the
// test thread.
#include "card/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "card/bytes_text_test_support.h"
#include "store/vault_config.h"
#include "testing/card_opus_encoder.h"
#include "testing/eventually.h"
#include "testing/fake_app.h"
#include "testing/fake_task_runner.h"
#include "testing/sim_card.h"
#include "testing/temp_dir.h"

namespace kavro::card {
namespace {

using namespace std::chrono_literals;
using kavro::testing::SimCard;
using kavro::testing::SimPeripheral;

using test::as_text;

// Runs a session against a simulated card with fake time and inline_task set. Opens, commands and
// timers therefore complete on the test thread, and futures are often already ready when checked
// with wait_for(0s).
class CardSessionTest : public ::testing::Test {
 protected:
  // The initializers depend on declaration order: dir comes before app, and clock before runner.
  CardSessionTest()
      : app(dir.path()),
        runner(clock),
        card(std::make_shared<SimCard>()),
        peripheral(std::make_shared<SimPeripheral>(card)) {}

  // The live sink forwards into Sink. live_feed is passed by address, so a test can switch the
  // feed off halfway through.
  CardContext context() {
    CardContext c{app,
                  runner,
                  clock,
                  CardTimings{},
                  [this](std::span<const int16_t> samples, uint64_t elapsed) {
                    return sink.feed_recording_card_pcm(samples, elapsed);
                  },
                  &live_feed,
                  /*inline_task=*/true};
    return c;
  }
  // The device is built from what the simulated peripheral advertises, under the card's own
  // address.
  DiscoveredDevice device() {
    AdvertisedProperties props = *peripheral->properties();
    return *properties_to_device(card->address, props);
  }
  // An empty code becomes the card's valid manufacturer code. A test that needs a truly empty code
  // calls open_session itself.
  Result<SessionActorHandle> open(std::string code = "") {
    if (code.empty()) code = card->manufacturer_code;
    return open_session(context(), peripheral, device(), code);
  }
  // Payloads of "recording-card-event" whose type is `type`.
  std::vector<Json> events(const std::string& type) {
    std::vector<Json> out;
    for (const auto& [name, payload] : app.emitted()) {
      if (name == kCardEvent && payload.value("type", "") == type) out.push_back(payload);
    }
    return out;
  }
  // Every frame the card received, as text and in order; back() is the latest write.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const Bytes& b : card->received) out.push_back(as_text(b));
    return out;
  }

  // Counts the samples fed and keeps the elapsed milliseconds of the last call.
  struct Sink {
    bool feed_recording_card_pcm(std::span<const int16_t> samples, uint64_t elapsed) {
      fed += samples.size();
      last_elapsed = elapsed;
      return true;
    }
    size_t fed = 0;
    uint64_t last_elapsed = 0;
  };

  kavro::testing::TempDir dir;
  kavro::testing::FakeApp app;
  kavro::testing::FakeClock clock;
  kavro::testing::FakeTaskRunner runner;
  std::shared_ptr<SimCard> card;
  std::shared_ptr<SimPeripheral> peripheral;
  Sink sink;
  std::atomic<bool> live_feed{true};
};

TEST_F(CardSessionTest, LogsInAndReadsTheCard) {
  for (uint8_t version : {20, 21}) {
    // A fresh card and peripheral are made for each version, because open() uses the members.
    card = std::make_shared<SimCard>();
    card->protocol_version = version;
    peripheral = std::make_shared<SimPeripheral>(card);
    // h goes out of scope at the end of each iteration, ending that session. That is why two
    // versions give four connection events: connected, then "session closed".
    Result<SessionActorHandle> h = open();
    ASSERT_TRUE(h.ok()) << h.error();
    ASSERT_TRUE(card->logged_in()) << int(version);
    // The login frame is 28 bytes for protocol 21 and 22 bytes for protocol 20.
    EXPECT_EQ(card->received.front().size(), version == 21 ? 28u : 22u);
    SharedSession s = h->shared().session;
    EXPECT_EQ(s.battery, (Battery{80, 75, 90}));
    EXPECT_EQ(s.memory, (CardMemory{1024, 4096}));
    EXPECT_EQ(s.device.software_version, "1.0.3");
    EXPECT_EQ(s.device.hardware_version, "H2");
    EXPECT_EQ(s.device.protocol_version, version);
    EXPECT_EQ(s.device.mac, card->address);
  }
  std::vector<Json> connected = events("connection");
  ASSERT_EQ(connected.size(), 4u);  // each session ended when its handle went
  EXPECT_EQ(connected[0]["connected"], true);
  EXPECT_EQ(connected[0]["device"]["softwareVersion"], "1.0.3");
  EXPECT_EQ(connected[1]["reason"], "session closed");
}

TEST_F(CardSessionTest, EmptyCodeWritesNothing) {
  // The handle is still returned, but the session is already closed: no frame was written, the
  // link was dropped once, and the same text appears as both the connection reason and the error.
  Result<SessionActorHandle> h = open_session(context(), peripheral, device(), "");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(card->received.empty());
  EXPECT_TRUE(h->closed());
  const std::string text = "厂商码未设置，请先输入厂商码 / manufacturer code not set";
  EXPECT_EQ(events("connection").at(0)["reason"], text);
  EXPECT_EQ(events("error").at(0)["message"], text);
  EXPECT_EQ(peripheral->disconnects, 1);
}

TEST_F(CardSessionTest, SilentLoginFailsAfterTwoAttempts) {
  card->answer_login = false;
  // A stream chunk and junk arrive before the login answer that never comes; the test checks that
  // they do not cut the attempt short.
  card->before_login_answer = {to_bytes("*DEV#stream#4#2#ab"), to_bytes("junk")};
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(card->logins, 1);
  // Attempts start at 0 ms and 3000 ms, and the session closes at 6000 ms. The traces are 2999 ms
  // with one login, 3000 ms with two, and 6000 ms closed.
  runner.advance(2999ms);
  EXPECT_EQ(card->logins, 1);  // stray notifications did not end the attempt
  runner.advance(1ms);
  EXPECT_EQ(card->logins, 2);
  EXPECT_FALSE(h->closed());
  runner.advance(3000ms);
  EXPECT_TRUE(h->closed());
  EXPECT_EQ(events("connection").at(0)["reason"],
            "鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）/ authentication "
            "failed: check the manufacturer code");
}

// With no query answered, the connected event comes between 1000 ms and 1500 ms after open, and
// battery, memory and software version stay unset.
TEST_F(CardSessionTest, SilentCardStillConnects) {
  card->answer_queries = false;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(events("connection").empty());
  runner.advance(1000ms);
  EXPECT_TRUE(events("connection").empty());
  runner.advance(500ms);
  ASSERT_EQ(events("connection").size(), 1u);
  EXPECT_EQ(events("connection")[0]["connected"], true);
  SharedSession s = h->shared().session;
  EXPECT_FALSE(s.battery);
  EXPECT_FALSE(s.memory);
  EXPECT_FALSE(s.device.software_version);
}

// A card that is already recording when it connects answers the first
// queries with its record state and goes on streaming: both are taken.
TEST_F(CardSessionTest, RecordAnswerAndLiveAudioDuringQueriesAreKept) {
  // The version query is answered with a record state instead, which still yields a "recording"
  // event with mode "media".
  card->override_answer["version"] = to_bytes("*DEV#record#1#2#1#1#500#3#0000000003#");
  // Five 80-byte frames decode to 5 × 640 = 3200 samples. That is a whole multiple of 320, so all
  // are fed, and 3200 × 1000 / 16000 gives 200 ms.
  Bytes chunk = to_bytes("*DEV#stream#400#80#");  // five 80-byte frames
  const Bytes opus = kavro::testing::card_opus_stream(5);
  chunk.insert(chunk.end(), opus.begin(), opus.end());
  card->override_answer["battery"] = chunk;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(events("recording").size(), 1u);
  EXPECT_EQ(events("recording")[0]["recording"]["mode"], "media");
  runner.advance(1500ms);  // the version query ends unanswered; battery is asked
  EXPECT_EQ(sink.fed, 5u * 640u);
  EXPECT_EQ(sink.last_elapsed, 200u);
  runner.advance(1500ms);
  EXPECT_EQ(events("connection").size(), 1u);
  EXPECT_EQ(h->shared().session.recording->file_sn, 3);
}

// Each case breaks one step of opening. The open fails with that step's message, and the link is
// still disconnected exactly once.
TEST_F(CardSessionTest, OpenFailures) {
  struct Case {
    std::function<void(SimPeripheral&)> knob;
    std::string error;
  } cases[] = {
      {[](SimPeripheral& p) { p.connect_error = "Page timeout"; },
       "连接失败 / connect failed: Page timeout"},
      {[](SimPeripheral& p) { p.has_primary_service = false; },
       "设备缺少录音卡主服务 / device missing NewView primary service"},
      {[](SimPeripheral& p) { p.has_notify = false; },
       "设备缺少通知特征 / device missing notify characteristic"},
  };
  for (Case& c : cases) {
    auto p = std::make_shared<SimPeripheral>(card);
    c.knob(*p);
    Result<SessionActorHandle> h = open_session(context(), p, device(), "x");
    EXPECT_EQ(h.error(), c.error);
    EXPECT_EQ(p->disconnects, 1);
  }
}

TEST_F(CardSessionTest, RequestsAndErrorFrames) {
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  // Field 2 of the battery answer holds the first battery value, 80.
  auto battery = h->send_request("battery", control_frame("battery"));
  ASSERT_EQ(battery.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(battery.get()->number(2), 80);

  card->override_answer["battery"] = to_bytes("*DEV#error#busy#");
  auto error = h->send_request("battery", control_frame("battery"));
  // An error frame resolves the request with key "error" instead of failing it.
  EXPECT_EQ(error.get()->key, "error");

  // A second request replaces the first, whose caller sees its reply dropped.
  card->silent["battery"] = true;
  auto first = h->send_request("battery", control_frame("battery"));
  auto second = h->send_request("battery", control_frame("battery"));
  EXPECT_THROW(first.get(), std::future_error);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
}

TEST_F(CardSessionTest, RecordingCommands) {
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  command::StopRecording stop;
  auto stopped = stop.reply.get_future();
  h->send(std::move(stop));
  // With no record state known, the stop frame carries mode 0.
  EXPECT_EQ(written().back(), "*APP#record#0#0#1#");  // no state known: mode 0
  ASSERT_TRUE(stopped.get().ok());

  command::StartRecording start{2, {}};
  auto started = start.reply.get_future();
  h->send(std::move(start));
  Result<RecordStateUpdate> update = started.get();
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->status, "recording");
  command::PauseOrResume pause{true, {}};
  auto paused = pause.reply.get_future();
  h->send(std::move(pause));
  // The pause frame carries mode 2, the value the start command set, instead of 0.
  EXPECT_EQ(written().back(), "*APP#record#2#2#1#");
  EXPECT_EQ(paused.get()->status, "paused");

  // A record answer too short to read fails the command with "malformed record response".
  card->override_answer["record"] = to_bytes("*DEV#record#9#");
  command::StopRecording bad;
  auto malformed = bad.reply.get_future();
  h->send(std::move(bad));
  EXPECT_EQ(malformed.get().error(), "malformed record response");

  card->silent["recmark"] = true;
  command::Mark mark;
  auto marked = mark.reply.get_future();
  h->send(std::move(mark));
  // Commands wait while a request is in flight.
  command::Mark second;
  auto second_marked = second.reply.get_future();
  h->send(std::move(second));
  // The first mark times out at 4000 ms and not before. The second mark is held until then and
  // sent only after the timeout, when the card now answers with status 5.
  runner.advance(3999ms);
  EXPECT_EQ(marked.wait_for(0s), std::future_status::timeout);
  card->silent["recmark"] = false;
  card->override_answer["recmark"] = to_bytes("*DEV#recmark#5#");
  runner.advance(1ms);
  EXPECT_EQ(marked.get().message(), "recmark request timed out");
  EXPECT_EQ(second_marked.get().message(), "device rejected mark (status 5)");
  EXPECT_EQ(events("mark").size(), 2u);
}

TEST_F(CardSessionTest, DroppedLinkEndsTheSession) {
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  // The stream ends with the link, and that closes the session at once: one disconnect, and the
  // shared state shows it as not connected.
  peripheral->drop_link();
  EXPECT_TRUE(h->closed());
  EXPECT_EQ(events("connection").back()["reason"], "session closed");
  EXPECT_EQ(peripheral->disconnects, 1);
  EXPECT_FALSE(h->shared().session.connected);

  // A link that goes without ending the stream is found by the tick.
  card = std::make_shared<SimCard>();
  peripheral = std::make_shared<SimPeripheral>(card);
  peripheral->end_stream_on_drop = false;
  Result<SessionActorHandle> h2 = open();
  ASSERT_TRUE(h2.ok());
  peripheral->drop_link();
  // With the stream left open, the tick finds the lost link at 2000 ms.
  runner.advance(1999ms);
  EXPECT_FALSE(h2->closed());
  runner.advance(1ms);
  EXPECT_TRUE(h2->closed());
}

TEST_F(CardSessionTest, ListsFiles) {
  struct Case {
    SimCard::ListKind kind;
    size_t files;
  } cases[] = {
      {SimCard::ListKind::kText, 3},
      {SimCard::ListKind::kTextTwoPages, 3},
      {SimCard::ListKind::kBinary27, 2},
      {SimCard::ListKind::kBinary37, 3},
  };
  for (const Case& c : cases) {
    card = std::make_shared<SimCard>();
    peripheral = std::make_shared<SimPeripheral>(card);
    card->list_kind = c.kind;
    // An MTU of 20 splits each list page over many notifications. The cases cover text, two-page
    // text and two binary record layouts.
    card->mtu = 20;
    for (int i = 1; i <= static_cast<int>(c.files); ++i) {
      card->files.push_back({i, "000000000" + std::to_string(i), Bytes(160, 1), 80});
    }
    Result<SessionActorHandle> h = open();
    ASSERT_TRUE(h.ok());
    command::ListFiles list;
    auto listed = list.reply.get_future();
    h->send(std::move(list));
    Result<std::vector<CardFile>> files = listed.get();
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), c.files) << static_cast<int>(c.kind);
    EXPECT_EQ(files->back().sn, static_cast<int64_t>(c.files));
    EXPECT_EQ(files->back().size, 160);
    EXPECT_EQ(h->shared().session.files, *files);
    EXPECT_EQ(events("files").back()["files"].size(), c.files);
    if (c.kind == SimCard::ListKind::kTextTwoPages) {
      EXPECT_EQ(written().back(), "*APP#listreq#2#1#");
    }
  }
}

TEST_F(CardSessionTest, FileListTimesOut) {
  // getlist gets no answer. After 8000 ms the reply fails, and the same message is emitted as an
  // error event.
  card->silent["getlist"] = true;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  command::ListFiles list;
  auto listed = list.reply.get_future();
  h->send(std::move(list));
  runner.advance(8000ms);
  EXPECT_EQ(listed.get().error(), "文件列表获取超时 / file list timed out");
  EXPECT_EQ(events("error").back()["message"], "文件列表获取超时 / file list timed out");
}

class CardDownloadTest : public CardSessionTest {
 protected:
  // The payload is 100 frames of 80 bytes, 8000 bytes in all. At MTU 180, each packet carries 174
  // payload bytes, as the cancel test counts.
  void SetUp() override {
    payload = kavro::testing::card_opus_stream(100);
    card->files.push_back({12, "0000000012", payload, 80});
    card->mtu = 180;
  }
  std::filesystem::path folder() { return *vault::content_dir(app.paths(), 3); }
  // A negative size means the payload's own size. The size-zero test passes 0 explicitly.
  CardFile file(int64_t size = -1) {
    return CardFile{12,
                    "0000000012",
                    size < 0 ? static_cast<int64_t>(payload.size()) : size,
                    0,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    80};
  }
  std::future<Status> download(SessionActorHandle& h, CardFile f) {
    command::Download d{std::move(f), false, {}};
    auto done = d.reply.get_future();
    h.send(std::move(d));
    return done;
  }
  std::future<Status> cancel(SessionActorHandle& h) {
    command::CancelDownload c;
    auto done = c.reply.get_future();
    h.send(std::move(c));
    return done;
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Bytes payload;
};

TEST_F(CardDownloadTest, EachPacketHeaderKind) {
  for (auto header : {SimCard::PacketHeader::kSix, SimCard::PacketHeader::kNone}) {
    card->packet_header = header;
    card->received.clear();
    std::filesystem::remove_all(folder());
    Result<SessionActorHandle> h = open();
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(download(*h, file()).get().ok());
    // Op 1 of the filect frame requests file 12 with auto-delete off.
    EXPECT_EQ(written().back(), "*APP#filect#1#12#0#0#0#");
    Json last = events("transfer").back()["transfer"];
    ASSERT_EQ(last["finished"], true) << static_cast<int>(header);
    ASSERT_TRUE(last["error"].is_null()) << last["error"];
    EXPECT_EQ(last["receivedBytes"], 8000);
    EXPECT_TRUE(read(folder() / "0000000012-12.opus") == as_text(payload));
    // 128044 bytes is a 44-byte WAV header plus 64000 16-bit samples, that is, 640 samples for
    // each of the 100 frames.
    EXPECT_EQ(std::filesystem::file_size(folder() / "0000000012-12.wav"), 128044u);
    EXPECT_EQ(last["wavPath"], (folder() / "0000000012-12.wav").string());
    EXPECT_EQ(h->shared().session.transfer->finished, true);
  }
}

TEST_F(CardDownloadTest, ProgressAtMostEvery250ms) {
  // Packets are released one at a time, 100 ms apart on the fake clock. A timestamp is recorded
  // whenever a transfer event appears.
  card->hold_packets = true;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(download(*h, file()).get().ok());
  std::vector<std::chrono::steady_clock::time_point> stamps;
  size_t seen = events("transfer").size();
  while (card->held_packets() > 0) {
    card->release_packets(1);
    if (events("transfer").size() != seen) {
      seen = events("transfer").size();
      stamps.push_back(clock.steady_now());
    }
    runner.advance(100ms);
  }
  std::vector<Json> transfers = events("transfer");
  ASSERT_GE(transfers.size(), 4u);
  EXPECT_EQ(transfers.front()["transfer"]["receivedBytes"], 0);
  // The one at the last byte, then the final one.
  EXPECT_EQ(transfers[transfers.size() - 2]["transfer"]["receivedBytes"], 8000);
  EXPECT_EQ(transfers[transfers.size() - 2]["transfer"]["finished"], false);
  EXPECT_EQ(transfers.back()["transfer"]["finished"], true);
  // Between the first and the last-byte event, gaps of 250 ms or more.
  for (size_t i = 1; i + 2 < stamps.size(); ++i) {
    EXPECT_GE(stamps[i] - stamps[i - 1], 250ms) << i;
  }
}

TEST_F(CardDownloadTest, SizeZeroEndsOnlyByFilecmd) {
  // With size 0, packets never complete the transfer. Only the filecmd that the card sends after
  // the last held packet finishes it, with status 0.
  card->files[0].announced_size = 0;
  card->hold_packets = true;
  card->send_filecmd = true;
  card->filecmd_status = 0;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(download(*h, file(0)).get().ok());
  card->release_packets(card->held_packets() - 1);
  EXPECT_EQ(events("transfer").back()["transfer"]["finished"], false);
  card->release_packets();
  Json last = events("transfer").back()["transfer"];
  EXPECT_EQ(last["finished"], true);
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_TRUE(read(folder() / "0000000012-12.opus") == as_text(payload));
}

TEST_F(CardDownloadTest, EarlyFilecmdIsIncomplete) {
  // The card sends 4000 bytes and then filecmd status 0. The transfer fails as incomplete, but the
  // partial .opus is kept and no .wav is written.
  card->files[0].payload.resize(4000);
  card->send_filecmd = true;
  card->filecmd_status = 0;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(download(*h, file()).get().ok());
  Json last = events("transfer").back()["transfer"];
  EXPECT_EQ(last["error"], "transfer incomplete: 4000 of 8000 bytes");
  EXPECT_TRUE(last["wavPath"].is_null());
  EXPECT_EQ(read(folder() / "0000000012-12.opus").size(), 4000u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "0000000012-12.wav"));

  // Without a status, filecmd counts as status 1, a failure on the device.
  card->filecmd_status.reset();  // a missing status counts as 1
  ASSERT_TRUE(download(*h, file()).get().ok());
  EXPECT_EQ(events("transfer").back()["transfer"]["error"], "transfer failed on device (status 1)");
}

TEST_F(CardDownloadTest, CancelAndSecondDownload) {
  card->hold_packets = true;
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  const size_t before = card->received.size();
  // A cancel with nothing running writes no frame.
  EXPECT_EQ(cancel(*h).get().message(), "no active transfer");
  EXPECT_EQ(card->received.size(), before);

  ASSERT_TRUE(download(*h, file()).get().ok());
  card->release_packets(3);
  // Three packets have arrived; the second download is refused and the first keeps running.
  EXPECT_EQ(download(*h, file()).get().message(), "download already running");
  card->release_packets(2);
  ASSERT_TRUE(cancel(*h).get().ok());
  // Op 0 of the filect frame cancels file 12. After five packets, received bytes are 5 × 174, and
  // no content folder was created.
  EXPECT_EQ(written().back(), "*APP#filect#0#12#0#0#0#");
  Json last = events("transfer").back()["transfer"];
  EXPECT_EQ(last["error"], "canceled");
  EXPECT_EQ(last["receivedBytes"], 5 * 174);
  EXPECT_FALSE(std::filesystem::exists(folder()));

  // A name that leaves the folder is refused before any frame is written.
  EXPECT_EQ(download(*h, CardFile{1, "../x", 10, 0, {}, {}, {}, 80}).get().message(),
            "invalid file name: ../x");
}

TEST_F(CardDownloadTest, DroppedHandleWritesNoFiles) {
  card->hold_packets = true;
  {
    Result<SessionActorHandle> h = open();
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(download(*h, file()).get().ok());
    card->release_packets(10);
  }
  EXPECT_EQ(events("connection").back()["reason"], "session closed");
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_EQ(peripheral->disconnects, 1);
}

// Chunks whose samples are not whole 320-sample frames: what is short of a
// frame waits for the next chunk, and nothing is lost.
TEST_F(CardSessionTest, LiveFeedCarriesWhatIsShortOfAFrameIntoTheNextChunk) {
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  // Mono 16 kHz with 60-byte frames (stream code: 16 kHz << 26 | mono << 23 | 60 << 16).
  card->send(to_bytes("*DEV#record#1#0#1086062592#1#0#1#0000000001#"));
  const Bytes undecodable(60, 0xFF);  // no Opus packet: 480 samples of silence
  // The first chunk gives 480 samples: 320 are fed and 160 are carried over. The second makes 160
  // + 480 = 640, all fed, for 960 in total, which is 960 × 1000 / 16000 = 60 ms.
  card->send_live_chunk(undecodable, 60);
  EXPECT_EQ(sink.fed, 320u);
  card->send_live_chunk(undecodable, 60);
  EXPECT_EQ(sink.fed, 960u);
  EXPECT_EQ(sink.last_elapsed, 60u);
}

TEST_F(CardSessionTest, LiveAudioFeedsAndReportsLevels) {
  Result<SessionActorHandle> h = open();
  ASSERT_TRUE(h.ok());
  const Bytes opus = kavro::testing::card_opus_stream(5);
  // This chunk arrives before any record state, so there is no decoder yet and it is dropped.
  card->send_live_chunk(opus, 80);  // before any stream information: dropped
  EXPECT_EQ(sink.fed, 0u);
  card->send(to_bytes("*DEV#record#1#0#1#1#0#1#0000000001#"));  // stereo, 80-byte frames
  card->send_live_chunk(opus, 80);
  EXPECT_EQ(sink.fed, 5u * 640u);
  EXPECT_EQ(sink.last_elapsed, 200u);
  ASSERT_EQ(events("level").size(), 0u);  // less than 200 ms since the task started
  runner.advance(200ms);
  // With the feed off, the next chunk is still decoded and counted. The level event's elapsed time
  // is therefore 6400 samples → 400 ms, while fed stays at 3200.
  live_feed = false;
  card->send_live_chunk(opus, 80);
  EXPECT_EQ(sink.fed, 5u * 640u);
  ASSERT_EQ(events("level").size(), 1u);
  EXPECT_EQ(events("level")[0]["elapsedMs"], 400);
  EXPECT_GT(events("level")[0]["level"].get<double>(), 0.05);
}

}  // namespace
}  // namespace kavro::card

namespace kavro::card {
namespace {

// The session on a thread of its own, with real time.
TEST(CardSessionThreadTest, ListsDownloadsAndEnds) {
  using namespace std::chrono_literals;
  // Here the session runs on a thread of its own, with a thread pool for timers and the system
  // clock. Each wait is bounded to five seconds.
  kavro::testing::TempDir dir;
  kavro::testing::FakeApp app(dir.path());
  kavro::testing::ThreadPoolTaskRunner timers(1);
  auto card = std::make_shared<kavro::testing::SimCard>();
  card->files.push_back({3, "0000000003", kavro::testing::card_opus_stream(10), 80});
  auto peripheral = std::make_shared<kavro::testing::SimPeripheral>(card);
  CardTimings timings;
  // A 50 ms query wait keeps the startup queries short on real time.
  timings.query_wait = 50ms;
  const SystemClock clock;
  // No live sink and no feed flag, and inline_task is false, so the actor gets its own thread.
  CardContext context{app, timers, clock, timings, {}, nullptr, false};
  AdvertisedProperties props = *peripheral->properties();
  auto handle = std::make_optional(*open_session(
      context, peripheral, *properties_to_device(card->address, props), card->manufacturer_code));

  command::ListFiles list;
  auto listed = list.reply.get_future();
  handle->send(std::move(list));
  ASSERT_EQ(listed.wait_for(5s), std::future_status::ready);
  Result<std::vector<CardFile>> files = listed.get();
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);

  command::Download download{files->front(), false, {}};
  auto accepted = download.reply.get_future();
  handle->send(std::move(download));
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(accepted.get().ok());
  // The actor thread writes the transfer, so the test polls it under the shared mutex until it is
  // finished.
  ASSERT_TRUE(kavro::testing::eventually([&] {
    std::lock_guard lock(handle->shared().mu);
    const auto& t = handle->shared().session.transfer;
    return t && t->finished;
  }));
  {
    std::lock_guard lock(handle->shared().mu);
    ASSERT_TRUE(handle->shared().session.transfer->finished);
    EXPECT_TRUE(handle->shared().session.transfer->wav_path.has_value());
  }
  // The shared state is kept alive past the handle, so closed can still be checked after reset()
  // has ended the session and joined its thread.
  std::shared_ptr<SessionShared> shared(handle->shared_ptr());
  handle.reset();  // ends the session and joins its thread
  EXPECT_TRUE(shared->closed.load());
  EXPECT_EQ(peripheral->disconnects, 1);
}

}  // namespace
}  // namespace kavro::card

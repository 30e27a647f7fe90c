// live/providers/connection_task_test.cpp
// Connection tasks against the loopback WebSocket server, with every delay
// (back-off, watchdog, finish wait) on fake time: refusals, the back-off
// ladder, a silent peer, close frames and dropped sockets, the end of a
// stream, an abort during an opening that a peer never answers, and wss
// peers with certificates from a throwaway authority.
#include "live/providers/connection_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "live/live_events.h"
#include "live/providers/direct_protocol.h"
#include "testing/eventually.h"
#include "testing/fake_app.h"
#include "testing/fake_task_runner.h"
#include "testing/silent_tcp_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/websocket_server.h"

namespace kavro::live {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::WsAction;
using testing::WsReceived;

// A fake-time runner that also notes every delay asked of it.
class RecordingRunner final : public TaskRunner {
 public:
  // The delays run only when `advance` moves the fake clock, so a test decides exactly when each
  // back-off, watchdog or finish wait fires.
  explicit RecordingRunner(testing::FakeClock& clock) : runner_(clock) {}
  void post(std::function<void()> task) override { runner_.post(std::move(task)); }
  // The task is queued on the inner runner before its delay is noted, so by the time a test sees
  // the delay recorded, advancing the clock is sure to reach that task.
  void post_after(milliseconds delay, std::function<void()> task) override {
    runner_.post_after(delay, std::move(task));
    std::lock_guard lock(mu_);
    delays_.push_back(delay);
    cv_.notify_all();
  }
  // Waits until `n` delays were asked for; the n-th.
  std::optional<milliseconds> wait_delay(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also covers delays noted before the wait began and guards against spurious
    // wakeups.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return delays_.size() >= n; })) {
      return std::nullopt;
    }
    return delays_[n - 1];
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return delays_.size();
  }
  // Runs every task whose fake deadline falls within `d` from now.
  void advance(milliseconds d) { runner_.advance(d); }

 private:
  testing::FakeTaskRunner runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<milliseconds> delays_;
};

using kavro::testing::eventually;

// Each test gets its own loopback WebSocket server, a temp directory for the app and the session,
// and a session from en to zh.
class ConnectionTaskTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `app_` and `clock_` before `runner_`, so both are built before the
  // members that take them.
  ConnectionTaskTest() : app_(dir_.path()), runner_(clock_) {
    auto server = testing::WebSocketServer::start();
    EXPECT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(*server);
    SessionInit init;
    init.session_id = "sid";
    init.session_dir = dir_.path();
    init.source_language = "en";
    init.target_language = "zh";
    session_ = std::make_shared<LiveSession>(std::move(init));
  }
  // Aborting and waiting keeps the task's thread from touching the app, server or session once
  // they start going away.
  ~ConnectionTaskTest() override {
    if (task_) {
      task_->abort();
      EXPECT_TRUE(task_->wait_ended(std::chrono::seconds(20)));
    }
  }

  // An empty `url` means the fixture server's "/d" path. Every start gets a new channel, so
  // commands meant for an earlier task never reach this one. The epoch is 1 and the time base is
  // 0.
  void start(AudioSource source = AudioSource::kMic, std::string url = {}) {
    ConnectionDescriptor d;
    d.source = source;
    d.url = url.empty() ? server_->url("/d") : std::move(url);
    channel_ = std::make_shared<CommandChannel>();
    // Empty braces mean default timings: a 15 s watchdog, a 10 s ping wait and a ladder that
    // starts at 500 ms.
    ConnectionDeps deps{app_, clock_, runner_, threads_, {}};
    task_ = start_connection_task(
        deps, TaskStart{d, session_, channel_, std::make_unique<DirectProtocol>(), 1, 0});
  }

  // Lists the streamState states in the order they were emitted, across every task this fixture
  // has started.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_.emitted()) {
      if (name == kLiveEvent && payload.value("type", "") == "streamState") {
        out.push_back(payload["state"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_.emitted()) {
      if (name == kLiveEvent && payload.value("type", "") == "error") {
        out.push_back(payload["message"].get<std::string>());
      }
    }
    return out;
  }
  // Counts occurrences, not the last state, because each reconnect emits "connected" again;
  // callers pass running totals such as 3 after two reconnects.
  bool wait_state_count(const std::string& state, size_t n) {
    return eventually([&] {
      auto s = states();
      return static_cast<size_t>(std::count(s.begin(), s.end(), state)) >= n;
    });
  }
  // 640 bytes is 20 ms of 16 kHz 16-bit mono (16000 × 2 × 0.02). The fill byte tells frames apart
  // on the peer's side.
  void audio(uint8_t fill) {
    channel_->send(WsCommand{WsCommand::Kind::kAudio, std::vector<uint8_t>(640, fill)});
  }
  void voice_end_now() { channel_->send(WsCommand{WsCommand::Kind::kVoiceEnd, {}}); }

  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  RecordingRunner runner_;
  std::unique_ptr<testing::WebSocketServer> server_;
  std::shared_ptr<LiveSession> session_;
  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<ConnectionTask> task_;
  ThreadGroup threads_;  // last: joins the task's thread before the rest goes
};

// Traced: n = 0 and 1 give 500; n = 5 gives 500 × 2^4 = 8000; n = 6 gives 500 × 32 = 16000, capped
// to 15000; n = 7 keeps the exponent at 5, so it is also 15000.
TEST(BackoffDelay, Ladder) {
  ConnectionTimings t;
  std::vector<long> got;
  for (uint32_t n = 0; n <= 7; ++n) got.push_back(backoff_delay(n, t).count());
  EXPECT_THAT(got, ElementsAre(500, 500, 1000, 2000, 4000, 8000, 15000, 15000));
}

// A 401 is final: the task ends with "failed" after one upgrade and one error.
TEST_F(ConnectionTaskTest, RefusedWith401FailsOnceAndNeverRetries) {
  server_->set_handshake_status(401);
  start();
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
  EXPECT_THAT(states(), ElementsAre("connecting", "failed"));
  ASSERT_EQ(errors().size(), 1u);
  // The message is checked in three pieces around the status code, so only its frame and the code
  // itself are fixed.
  EXPECT_THAT(errors()[0], HasSubstr("实时翻译连接被拒绝（"));
  EXPECT_THAT(errors()[0], HasSubstr("401"));
  EXPECT_THAT(errors()[0], HasSubstr("），请检查引擎配置。"));
  // Zero delays means neither a back-off nor a watchdog was ever asked for.
  EXPECT_EQ(runner_.count(), 0u);
  EXPECT_EQ(server_->upgrades().size(), 1u);
}

// A 429 and then a 503 stay on one ladder: switching the status at the fourth step does not reset
// the streak.
TEST_F(ConnectionTaskTest, TooManyRequestsAndUnavailableRetryOnTheLadderWithOneError) {
  server_->set_handshake_status(429);
  start();
  const std::vector<long> ladder = {500, 1000, 2000, 4000, 8000, 15000, 15000};
  for (size_t i = 0; i < ladder.size(); ++i) {
    if (i == 3) server_->set_handshake_status(503);
    std::optional<milliseconds> delay = runner_.wait_delay(i + 1);
    ASSERT_TRUE(delay) << i;
    EXPECT_EQ(delay->count(), ladder[i]) << i;
    // Stopping 1 ms short and then sleeping 50 ms of real time shows that the retry waits for the
    // full delay and not just for most of it.
    runner_.advance(*delay - milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    // The first upgrade plus `i` retries.
    EXPECT_EQ(server_->upgrades().size(), i + 1) << "retried early at " << i;
    runner_.advance(milliseconds(1));
    ASSERT_TRUE(eventually([&] { return server_->upgrades().size() == i + 2; })) << i;
  }
  // The whole streak reports only its first failure, and a retryable status never reaches
  // "failed".
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_THAT(errors()[0], HasSubstr("实时翻译连接失败（第 1 次）："));
  auto s = states();
  EXPECT_EQ(std::count(s.begin(), s.end(), "failed"), 0);
}

// Only the first connection stays silent, so the reconnect that follows behaves normally.
TEST_F(ConnectionTaskTest, SilentPeerGetsOnePingThenAReconnect) {
  server_->on_connect([](size_t connection) {
    return connection == 0 ? std::vector<WsAction>{WsAction::silence()} : std::vector<WsAction>{};
  });
  start();
  ASSERT_TRUE(wait_state_count("connected", 1));
  EXPECT_EQ(runner_.wait_delay(1)->count(), 15000);
  // At 14999 ms the watchdog has not fired: no second delay has been asked for.
  runner_.advance(milliseconds(14999));
  EXPECT_EQ(runner_.count(), 1u);
  runner_.advance(milliseconds(1));
  // The ping went out: the next wait is the ping's 10 s.
  ASSERT_EQ(runner_.wait_delay(2)->count(), 10000);
  EXPECT_TRUE(errors().empty());
  runner_.advance(milliseconds(10000));
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  EXPECT_THAT(errors(), ElementsAre("实时转写连接无响应，正在重连。"));
  // The reconnect after a silent peer starts the ladder at its first rung.
  EXPECT_EQ(runner_.wait_delay(3)->count(), 500);
  runner_.advance(milliseconds(500));
  ASSERT_TRUE(wait_state_count("connected", 2));
  EXPECT_EQ(server_->connections(), 2u);
}

// The default peer answers pings, so the 10 s ping wait passes with no error and no new
// connection.
TEST_F(ConnectionTaskTest, AnsweredPingKeepsTheConnection) {
  start();
  ASSERT_TRUE(wait_state_count("connected", 1));
  ASSERT_EQ(runner_.wait_delay(1)->count(), 15000);
  runner_.advance(milliseconds(15000));
  ASSERT_TRUE(server_->wait_until(
      [](const std::vector<WsReceived>& r) {
        return std::any_of(r.begin(), r.end(), [](const WsReceived& f) {
          return f.kind == WsReceived::Kind::kPing && f.data.empty();
        });
      },
      std::chrono::seconds(5)));
  ASSERT_TRUE(runner_.wait_delay(2));
  // Real time lets the pong arrive before the ping wait is advanced; without it the wait could
  // expire first.
  std::this_thread::sleep_for(milliseconds(200));  // the pong reaches the task
  runner_.advance(milliseconds(10000));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(server_->connections(), 1u);
}

// Connection 0 gets a close frame, 1 a dropped socket and 2 a normal session. Delays come in pairs
// of watchdog then back-off, so the fourth delay is the second back-off: 1000, because neither
// short connection received a frame that would end the streak.
TEST_F(ConnectionTaskTest, CloseFrameAndBareTcpEndReconnect) {
  server_->on_connect([](size_t connection) {
    if (connection == 0) return std::vector<WsAction>{WsAction::close(4001, "bye")};
    if (connection == 1) return std::vector<WsAction>{WsAction::drop()};
    return std::vector<WsAction>{};
  });
  start();
  ASSERT_TRUE(eventually([&] { return errors().size() == 1; }));
  EXPECT_EQ(errors()[0], "翻译连接由服务端关闭（code=4001 bye），正在重连。");
  // Watchdog, then the back-off.
  ASSERT_TRUE(runner_.wait_delay(2));
  runner_.advance(milliseconds(500));
  ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
  EXPECT_EQ(errors()[1], "翻译连接中断，正在重连。");
  ASSERT_TRUE(runner_.wait_delay(4));
  runner_.advance(milliseconds(1000));
  // One "connected" per connection, three in all.
  ASSERT_TRUE(wait_state_count("connected", 3));
}

// With a 503 the task sits in its first back-off; the voiceEnd that arrives meanwhile ends it when
// the back-off elapses, with no second upgrade and no "closed" state.
TEST_F(ConnectionTaskTest, VoiceEndDuringBackoffEndsWithoutConnecting) {
  server_->set_handshake_status(503);
  start();
  ASSERT_EQ(runner_.wait_delay(1)->count(), 500);
  audio(1);
  voice_end_now();
  runner_.advance(milliseconds(500));
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
  EXPECT_EQ(server_->upgrades().size(), 1u);
  EXPECT_THAT(states(), ElementsAre("connecting"));
}

// Frames go out in the order they were sent, up to the voiceEnd. After it the task waits the 3000
// ms finish wait on fake time and then closes normally.
TEST_F(ConnectionTaskTest, AudioBeforeVoiceEndIsSentThenVoiceEndThenClosedAfterTheWait) {
  start();
  ASSERT_TRUE(wait_state_count("connected", 1));
  audio(1);
  audio(2);
  audio(3);
  voice_end_now();
  audio(4);  // after the end: never sent
  ASSERT_TRUE(server_->wait_until(
      [](const std::vector<WsReceived>& r) {
        return !r.empty() && r.back().kind == WsReceived::Kind::kText;
      },
      std::chrono::seconds(5)));
  std::vector<WsReceived> got = server_->received();
  // Exactly four frames: the fourth audio frame, sent after the voiceEnd, never arrives.
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].kind, WsReceived::Kind::kBinary);
    EXPECT_EQ(got[i].data, std::string(640, static_cast<char>(i + 1)));
  }
  EXPECT_EQ(got[3].data, "{\"method\":\"voiceEnd\"}");
  // The finish wait is the second delay, after the connection's watchdog.
  ASSERT_EQ(runner_.wait_delay(2)->count(), 3000);
  runner_.advance(milliseconds(2999));
  std::this_thread::sleep_for(milliseconds(50));
  // A zero timeout only polls: at 2999 ms the task must still be running.
  EXPECT_FALSE(task_->wait_ended(milliseconds(0)));
  runner_.advance(milliseconds(1));
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(5)));
  EXPECT_THAT(states(), ElementsAre("connecting", "connected", "closed"));
  EXPECT_TRUE(errors().empty());
  // The peer sees a normal closure, not a bare end of the socket (1006).
  EXPECT_TRUE(server_->wait_until(
      [](const std::vector<WsReceived>& r) {
        // Five frames, the four data frames and then the close; "1000 " is the normal-closure code
        // followed by an empty reason.
        return r.size() == 5 && r.back().kind == WsReceived::Kind::kClose &&
               r.back().data == "1000 ";
      },
      std::chrono::seconds(5)));
}

// A peer that accepts, then reads nothing for 3 s with a small receive
// buffer (so the client's writes stall in the kernel), then reads every
// frame until the close. One connection only.
class SlowReader {
 public:
  // The receive buffer is set on the listening socket before `listen`, so the accepted connection
  // starts with the small buffer.
  explicit SlowReader(milliseconds pause) : acceptor_(io_) {
    namespace asio = boost::asio;
    // Port 0 lets the system choose a free port; `url` reads it back.
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind(at);
    acceptor_.listen();
    thread_ = std::thread([this, pause] { serve(pause); });
  }
  // Closing the acceptor makes a blocked `accept` fail, so `serve` returns and the join can
  // finish.
  ~SlowReader() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/slow";
  }
  // The frames read so far, and the close code ("" until the close).
  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::string close_code() const {
    std::lock_guard lock(mu_);
    return close_code_;
  }

 private:
  // Serves at most one connection: it accepts and upgrades, then pauses before reading anything,
  // so the client's writes pile up in the meantime.
  void serve(milliseconds pause) {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    std::this_thread::sleep_for(pause);
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      // The same lock guards the accessors, which return copies.
      std::lock_guard lock(mu_);
      // Beast ends a read with `closed` when a close frame arrives; the peer's code is kept as
      // text, for example "1000".
      if (ec == beast::websocket::error::closed) close_code_ = std::to_string(ws.reason().code);
      if (ec) return;
      frames_.push_back(beast::buffers_to_string(buffer.data()));
    }
  }

  // `io_` is declared before `acceptor_`, so it exists when the acceptor is built from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  std::string close_code_;
};

// A peer that takes the connection and never answers the upgrade holds the
// opening for the open limit (here far past the test's own): an abort ends
// it at once, whether it comes through the task's handle or through the
// tracking of every task at the program's end, also for a task started after
// that; the page hears no error of it.
TEST_F(ConnectionTaskTest, AnAbortEndsAnOpeningThatASilentPeerHolds) {
  // The third way aborts every task before this one starts, so the task must end on its own
  // without ever being held.
  enum class Way { kHandle, kAllTasks, kStartedAfterAllTasks };
  for (Way way : {Way::kHandle, Way::kAllTasks, Way::kStartedAfterAllTasks}) {
    SCOPED_TRACE(way == Way::kHandle     ? "the handle"
                 : way == Way::kAllTasks ? "every task"
                                         : "started after every task was aborted");
    // Accepts TCP connections and never answers the upgrade.
    testing::SilentTcpServer peer;
    ASSERT_TRUE(peer.ok());
    ConnectionTasks tasks;
    if (way == Way::kStartedAfterAllTasks) tasks.abort_all();
    ConnectionDescriptor d;
    d.source = AudioSource::kMic;
    d.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/d";
    ConnectionTimings timings;
    // An hour-long open limit means only the abort can end the opening within the test's 30 s
    // wait.
    timings.open_limit = std::chrono::hours(1);
    ConnectionDeps deps{app_, clock_, runner_, threads_, timings, &tasks};
    std::shared_ptr<ConnectionTask> task =
        start_connection_task(deps, TaskStart{d, session_, std::make_shared<CommandChannel>(),
                                              std::make_unique<DirectProtocol>(), 1, 0});
    if (way != Way::kStartedAfterAllTasks) {
      // Waits until the peer holds one connection, so the abort lands while the opening is under
      // way.
      ASSERT_EQ(peer.hold(1, std::chrono::seconds(30)), 1);
      if (way == Way::kHandle) {
        task->abort();
      } else {
        tasks.abort_all();
      }
    }
    ASSERT_TRUE(task->wait_ended(std::chrono::seconds(30)));
    // The task closes its socket on abort; the peer sees no connection left open.
    EXPECT_TRUE(eventually([&] { return peer.still_open() == 0; }));
    EXPECT_EQ(errors(), std::vector<std::string>{});
  }
}

// The audio that piles up while the capture program starts comes as one
// burst; a peer that is slow to read it keeps its connection and loses none.
TEST_F(ConnectionTaskTest, APeerSlowToReadTheStartBurstKeepsItsConnectionAndEveryFrame) {
  // 150 frames of 640 bytes are 96000 bytes, far more than the 4096-byte receive buffer. A 3 s
  // pause is shorter than the 5 s stall limit, so no queued audio is dropped.
  SlowReader peer(milliseconds(3000));
  constexpr size_t kFrames = 150;  // 3 s of 20 ms frames
  ConnectionDescriptor d;
  d.source = AudioSource::kMic;
  d.url = peer.url();
  channel_ = std::make_shared<CommandChannel>();
  // The audio is queued on the channel before the task exists, so it reaches the peer as one burst
  // once the connection opens.
  for (size_t i = 0; i < kFrames; ++i) audio(static_cast<uint8_t>(i));
  ConnectionDeps deps{app_, clock_, runner_, threads_, {}};
  task_ = start_connection_task(
      deps, TaskStart{d, session_, channel_, std::make_unique<DirectProtocol>(), 1, 0});
  ASSERT_TRUE(wait_state_count("connected", 1));
  voice_end_now();
  ASSERT_TRUE(
      eventually([&] { return peer.frames().size() == kFrames + 1; }, std::chrono::seconds(30)));
  ASSERT_EQ(runner_.wait_delay(2)->count(), 3000);  // the finish wait, after the watchdog
  runner_.advance(milliseconds(3000));
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_THAT(states(), ElementsAre("connecting", "connected", "closed"));
  const std::vector<std::string> got = peer.frames();
  for (size_t i = 0; i < kFrames; ++i) {
    // Frame `i` is filled with byte `i`, so this checks both order and content.
    EXPECT_EQ(got[i], std::string(640, static_cast<char>(static_cast<uint8_t>(i)))) << i;
  }
  EXPECT_EQ(got.back(), "{\"method\":\"voiceEnd\"}");
  // The peer reads a normal-closure code.
  EXPECT_TRUE(eventually([&] { return peer.close_code() == "1000"; }));
}

// The first round has the peer answer voiceEnd with a close frame, the second with a dropped
// socket. Either way the task ends "closed" with no error. Counts are taken before each round
// because emitted events pile up across rounds.
TEST_F(ConnectionTaskTest, ThePeersCloseOrADroppedSocketWhileFinishingEndsClosed) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "close");
    // Ends the previous round's task before the server's frame handler is replaced.
    if (task_) {
      task_->abort();
      ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
    }
    server_->on_frame([drop](const WsReceived& f) {
      if (f.kind == WsReceived::Kind::kText) {
        return std::vector<WsAction>{drop ? WsAction::drop() : WsAction::close(1000, "done")};
      }
      return std::vector<WsAction>{};
    });
    const size_t closed_before = [&] {
      auto s = states();
      return static_cast<size_t>(std::count(s.begin(), s.end(), "closed"));
    }();
    const size_t connected_before = [&] {
      auto s = states();
      return static_cast<size_t>(std::count(s.begin(), s.end(), "connected"));
    }();
    start();
    ASSERT_TRUE(wait_state_count("connected", connected_before + 1));
    voice_end_now();
    ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
    EXPECT_TRUE(wait_state_count("closed", closed_before + 1));
    EXPECT_TRUE(errors().empty());
  }
  // One connection per round.
  EXPECT_EQ(server_->connections(), 2u);
}

// Two 503s give back-offs of 500 and 1000. The third attempt connects, stays open for the 2000 ms
// stable time and receives a frame before its close.
TEST_F(ConnectionTaskTest, AFrameAfterTwoSecondsEndsTheStreak) {
  server_->set_handshake_status(503);
  start();
  ASSERT_EQ(runner_.wait_delay(1)->count(), 500);
  runner_.advance(milliseconds(500));
  ASSERT_EQ(runner_.wait_delay(2)->count(), 1000);
  server_->set_handshake_status(101);
  runner_.advance(milliseconds(1000));
  ASSERT_TRUE(wait_state_count("connected", 1));
  ASSERT_EQ(runner_.wait_delay(3)->count(), 15000);  // the watchdog
  // 2000 ms of fake time is exactly `stable_after`, so the text frame that follows counts.
  runner_.advance(milliseconds(2000));
  const size_t connection = server_->connections() - 1;
  server_->act(connection, {WsAction::text("{}"), WsAction::close(4000, "again")});
  // Without the frame the third attempt's back-off would be 4 s.
  ASSERT_EQ(runner_.wait_delay(4)->count(), 500);
  server_->set_handshake_status(503);
  runner_.advance(milliseconds(500));
  // Three errors: the first failure, the server's close, and the first failure of the new streak,
  // which is again counted as the first.
  ASSERT_TRUE(eventually([&] { return errors().size() == 3; }));
  EXPECT_THAT(errors()[0], HasSubstr("实时翻译连接失败（第 1 次）："));
  EXPECT_EQ(errors()[1], "翻译连接由服务端关闭（code=4000 again），正在重连。");
  EXPECT_THAT(errors()[2], HasSubstr("实时翻译连接失败（第 1 次）："));
}

// The temporary result is emitted as "segment"; the final and translated results are emitted as
// "segments". The translation lands on the same segment with its end time, and the session writes
// segments.json in its directory.
TEST_F(ConnectionTaskTest, ProviderTextsBecomeSegmentsAndEndTheStreak) {
  server_->on_frame([](const WsReceived& f) {
    if (f.kind != WsReceived::Kind::kBinary) return std::vector<WsAction>{};
    return std::vector<WsAction>{
        WsAction::text(
            R"({"method":"recognizedTempResult","asr":"hel","streamId":"s1","startTs":10})"),
        WsAction::text(
            R"({"method":"recognizedResult","asr":"hello","streamId":"s1","startTs":10,"endTs":900})"),
        WsAction::text(
            R"({"method":"translatedResult","trans":"你好","streamId":"s1","startTs":10,"endTs":900})")};
  });
  start();
  ASSERT_TRUE(wait_state_count("connected", 1));
  audio(0);
  std::vector<std::string> kinds;
  ASSERT_TRUE(eventually([&] {
    kinds.clear();
    for (const auto& [name, payload] : app_.emitted()) {
      const std::string type = payload.value("type", "");
      if (type == "segment" || type == "segments") kinds.push_back(type);
    }
    return kinds.size() >= 3;
  }));
  EXPECT_THAT(kinds, ElementsAre("segment", "segments", "segments"));
  EXPECT_EQ(session_->segments()[0].translated_text, "你好");
  EXPECT_EQ(session_->segments()[0].end_ms, 900u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "segments.json"));
}

// Sixteen streams whose peer answers the audio with hostile frames (a value
// nested 100,000 deep, a 1 MiB text, binary noise, cut and ill-typed JSON, a
// flood of junk) before a good result: each good result still becomes a
// segment, and each stream ends cleanly. Run under heaptrack or LSan, this is
// also the leak check.
TEST_F(ConnectionTaskTest, HostileFramesDoNotStopTheStream) {
  // 100000 opening brackets and then as many closing ones nest a value 100000 deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string big =
      R"({"method":"recognizedNoise","asr":")" + std::string(1 << 20, 'x') + "\"}";
  // `deep` and `big` are captured by reference; they live until the test returns, after every
  // round's frames are sent.
  server_->on_frame([&](const WsReceived& f) {
    if (f.kind != WsReceived::Kind::kBinary) return std::vector<WsAction>{};
    std::vector<WsAction> out{WsAction::text(deep), WsAction::text(big),
                              WsAction::binary(std::string(256 << 10, '\xff')),
                              WsAction::text("{\"method\":")};
    for (int i = 0; i < 50; ++i) out.push_back(WsAction::text(R"({"method":7,"asr":[]})"));
    // Each connection gets its own stream id and start time (10, 1010, 2010, …), so every round
    // adds a new segment and `segments().size() == round` holds.
    const std::string start = std::to_string(10 + 1000 * f.connection);
    out.push_back(
        WsAction::text(R"({"method":"recognizedResult","asr":"still here","streamId":"h)" +
                       std::to_string(f.connection) + R"(","startTs":)" + start + "}"));
    return out;
  });
  for (size_t round = 1; round <= 16; ++round) {
    SCOPED_TRACE(round);
    // The previous round's voiceEnd ends its task; waiting here keeps two tasks from running at
    // once.
    if (task_) {
      ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(20)));
      task_.reset();
    }
    // The delay count before start lets wait_delay address this round's delays, whatever came
    // earlier.
    const size_t delays = runner_.count();
    start();
    ASSERT_TRUE(wait_state_count("connected", round));
    audio(1);
    ASSERT_TRUE(
        eventually([&] { return session_->segments().size() == round; }, std::chrono::seconds(30)));
    EXPECT_TRUE(session_->segments().back().recognized_text == "still here");
    voice_end_now();
    ASSERT_TRUE(runner_.wait_delay(delays + 2));  // the watchdog, then the finish wait
    // The finish wait is 3000 ms; after it each stream ends "closed".
    runner_.advance(milliseconds(3000));
    ASSERT_TRUE(wait_state_count("closed", round));
  }
  EXPECT_TRUE(errors().empty());
}

// Sets SSL_CERT_FILE for one test and puts the old value back.
class ScopedCertFile {
 public:
  // Points the wss tests' trusted authorities at `file`.
  explicit ScopedCertFile(const std::filesystem::path& file) {
    // An unset variable is told apart from an empty one, so the destructor can unset it rather
    // than set it to an empty string.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A TLS peer with a certificate of the test authority, answering the first
// audio frame with a final result.
std::unique_ptr<testing::WebSocketServer> tls_peer(const testing::TestCertificate& cert) {
  // `value()` throws if the server cannot start, which fails the test.
  auto server =
      testing::WebSocketServer::start({cert.certificate_pem, cert.private_key_pem}).value();
  // Only audio is answered; the voiceEnd text frame gets nothing back.
  server->on_frame([](const WsReceived& f) {
    if (f.kind != WsReceived::Kind::kBinary) return std::vector<WsAction>{};
    return std::vector<WsAction>{WsAction::text(
        R"({"method":"recognizedResult","asr":"secure hello","streamId":"s1","startTs":10,"endTs":500})")};
  });
  return server;
}

TEST_F(ConnectionTaskTest, WssToATrustedCertificateCarriesTheStream) {
  testing::TempDir certs;
  const testing::TestCa ca = testing::TestCa::create().value();
  ASSERT_TRUE(ca.write_ca_file(certs / "ca.pem").ok());
  ScopedCertFile trust(certs / "ca.pem");
  auto peer = tls_peer(ca.issue({"127.0.0.1", "localhost"}).value());
  // A prefix check: the server speaks TLS on loopback.
  ASSERT_EQ(peer->url("/d").rfind("wss://127.0.0.1:", 0), 0u);
  start(AudioSource::kMic, peer->url("/d"));
  ASSERT_TRUE(wait_state_count("connected", 1));
  audio(7);
  ASSERT_TRUE(eventually([&] { return !session_->segments().empty(); }));
  EXPECT_EQ(session_->segments()[0].recognized_text, "secure hello");
  std::vector<WsReceived> got = peer->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].kind, WsReceived::Kind::kBinary);
  // The first frame the peer read is the 640-byte audio frame of byte 7.
  EXPECT_EQ(got[0].data, std::string(640, '\x07'));
  EXPECT_TRUE(errors().empty());
}

// One case trusts a file that does not exist; the other issues the certificate for a name other
// than 127.0.0.1.
TEST_F(ConnectionTaskTest, WssRefusesAnUntrustedOrMisnamedCertificateAndBacksOff) {
  testing::TempDir certs;
  const testing::TestCa ca = testing::TestCa::create().value();
  ASSERT_TRUE(ca.write_ca_file(certs / "ca.pem").ok());
  struct Case {
    const char* name;
    std::vector<std::string> names;  // the certificate's
    std::filesystem::path trusted;   // SSL_CERT_FILE
  };
  const std::vector<Case> cases = {
      {"authority not trusted", {"127.0.0.1", "localhost"}, certs / "missing.pem"},
      {"made out to another name", {"other.example"}, certs / "ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCertFile trust(c.trusted);
    auto peer = tls_peer(ca.issue(c.names).value());
    const size_t delays = runner_.count();
    start(AudioSource::kMic, peer->url("/d"));
    // An ordinary opening failure: reported, then the first back-off step.
    ASSERT_EQ(runner_.wait_delay(delays + 1), std::optional<milliseconds>(milliseconds(500)));
    // The handshake fails before any HTTP upgrade request is sent.
    EXPECT_TRUE(peer->upgrades().empty()) << "no request went over the refused channel";
    task_->abort();
    ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(20)));
    task_.reset();
  }
  // Each case only emits "connecting"; neither reaches "failed".
  EXPECT_THAT(states(), ElementsAre("connecting", "connecting"));
  ASSERT_EQ(errors().size(), 2u);
  for (const std::string& e : errors()) EXPECT_THAT(e, HasSubstr("实时翻译连接失败（第 1 次）："));
}

}  // namespace
}  // namespace kavro::live

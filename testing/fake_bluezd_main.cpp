// testing/fake_bluezd_main.cpp
// fake-bluezd: the fake org.bluez (testing/fake_bluez.h) as a program of its
// own, for tests that drive the real kavro-desk through its control socket.
//   fake-bluezd --bus ADDRESS --control PATH [--no-adapter]
// It serves org.bluez on the bus at ADDRESS and takes one command per line on
// the Unix socket PATH, answering one JSON line each:
//   card ADDRESS NAME RSSI VERSION   a simulated card (files: one of 100 frames)
//   stranger ADDRESS NAME RSSI       a device that is not a card
//   drop ADDRESS                     the card's link drops
//   answer ADDRESS KEY FRAME         the card answers KEY with FRAME
//   file ADDRESS SN NAME FRAMES      the card also holds a file of FRAMES frames
//   live ADDRESS FRAMES              the card streams FRAMES live frames
//   hold ADDRESS on|off              download packets wait for release (on) or flow
//   release ADDRESS COUNT            sends up to COUNT waiting packets; answers how many
//   frames ADDRESS                   the frames the card received
//   counts                           Connect/Disconnect/discovery counts
//   connect answer|silent|unresolved how Device1.Connect goes from now on
// Test code only; one client at a time.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/json.h"
#include "testing/card_opus_encoder.h"
#include "testing/fake_bluez.h"

namespace {

using kavro::Json;
using kavro::testing::FakeBluez;
using kavro::testing::SimCard;

std::string handle(FakeBluez& bluez, std::map<std::string, std::shared_ptr<SimCard>>& cards,
                   const std::string& line) {
  std::istringstream in(line);
  std::string verb, address;
  in >> verb >> address;
  auto card = cards.find(address);
  if (verb == "card" || verb == "stranger") {
    auto sim = std::make_shared<SimCard>();
    sim->address = address;
    int rssi = -50, version = 21;
    in >> sim->name >> rssi >> version;
    sim->rssi = static_cast<int16_t>(rssi);
    sim->protocol_version = static_cast<uint8_t>(version);
    if (verb == "stranger") sim->advertisement_override = kavro::testing::Bytes{1, 2, 3, 4, 5, 6};
    sim->files.push_back({1, "0000000001", kavro::testing::card_opus_stream(100), 80});
    cards[address] = sim;
    kavro::Status added = bluez.add_card(sim);
    return added.ok() ? Json{{"ok", true}}.dump() : Json{{"error", added.message()}}.dump();
  }
  if (verb == "counts") {
    FakeBluez::Counts c = bluez.counts();
    return Json{{"connects", c.connects},
                {"disconnects", c.disconnects},
                {"startDiscovery", c.start_discovery},
                {"stopDiscovery", c.stop_discovery}}
        .dump();
  }
  if (verb == "connect") {
    using Mode = FakeBluez::ConnectMode;
    const std::string& mode = address;  // the word after the verb
    if (mode != "answer" && mode != "silent" && mode != "unresolved") {
      return Json{{"error", "unknown connect mode " + mode}}.dump();
    }
    bluez.set_connect_mode(mode == "silent"       ? Mode::kSilent
                           : mode == "unresolved" ? Mode::kUnresolved
                                                  : Mode::kAnswer);
    return Json{{"ok", true}}.dump();
  }
  if (card == cards.end()) return Json{{"error", "unknown card " + address}}.dump();
  std::shared_ptr<SimCard> sim = card->second;
  if (verb == "drop") {
    bluez.drop_link(address);
    return Json{{"ok", true}}.dump();
  }
  if (verb == "answer") {
    std::string key, frame;
    in >> key >> frame;
    bluez.run_on_bus(
        [&] { sim->override_answer[key] = kavro::testing::Bytes(frame.begin(), frame.end()); });
    return Json{{"ok", true}}.dump();
  }
  if (verb == "file") {
    int64_t sn = 0;
    std::string name;
    int frames = 1;
    in >> sn >> name >> frames;
    bluez.run_on_bus([&] {
      sim->files.push_back({sn, name, kavro::testing::card_opus_stream(frames), 80});
    });
    return Json{{"ok", true}}.dump();
  }
  if (verb == "live") {
    int frames = 1;
    in >> frames;
    const kavro::testing::Bytes frame = kavro::testing::card_opus_stream(1);
    for (int i = 0; i < frames; ++i) bluez.run_on_bus([&] { sim->send_live_chunk(frame, 80); });
    return Json{{"ok", true}}.dump();
  }
  if (verb == "hold") {
    std::string on;
    in >> on;
    bluez.run_on_bus([&] { sim->hold_packets = on == "on"; });
    return Json{{"ok", true}}.dump();
  }
  if (verb == "release") {
    size_t count = 1;
    in >> count;
    size_t sent = 0;
    bluez.run_on_bus([&] { sent = sim->release_packets(count); });
    return Json{{"ok", true}, {"sent", sent}}.dump();
  }
  if (verb == "frames") {
    Json out = Json::array();
    bluez.run_on_bus([&] {
      for (const auto& f : sim->received) out.push_back(std::string(f.begin(), f.end()));
    });
    return out.dump();
  }
  return Json{{"error", "unknown command " + verb}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  std::string bus, control;
  bool with_adapter = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bus" && i + 1 < argc)
      bus = argv[++i];
    else if (a == "--control" && i + 1 < argc)
      control = argv[++i];
    else if (a == "--no-adapter")
      with_adapter = false;
  }
  if (bus.empty() || control.empty()) {
    std::fputs("usage: fake-bluezd --bus ADDRESS --control PATH [--no-adapter]\n", stderr);
    return 2;
  }
  auto bluez = FakeBluez::start(bus, with_adapter);
  if (!bluez.ok()) {
    std::fprintf(stderr, "fake-bluezd: %s\n", bluez.error().c_str());
    return 1;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (control.size() >= sizeof(addr.sun_path)) return 1;
  control.copy(addr.sun_path, control.size());
  ::unlink(control.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 4) != 0) {
    std::perror("fake-bluezd: control socket");
    return 1;
  }
  std::map<std::string, std::shared_ptr<SimCard>> cards;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(client, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::string answer = handle(**bluez, cards, buffer.substr(0, nl)) + "\n";
        buffer.erase(0, nl + 1);
        if (::write(client, answer.data(), answer.size()) < 0) break;
      }
    }
    ::close(client);
  }
}

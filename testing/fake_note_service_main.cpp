// testing/fake_note_service_main.cpp
// fake-note-service: the fake cloud note service (testing/fake_note_service.h)
// as a program of its own, for tests that drive the real kavro-desk.
//   fake-note-service --token TOKEN
// Prints its base URL (http://127.0.0.1:PORT) as the first line of standard
// output, then serves until killed. Other devices' changes go through the
// service's own HTTP API. One command per line on standard input, each
// answered by one line ("ok" or "error: ..."):
//   hold METHOD REGEX     the next matching request waits until `release`
//   release               lets a held request answer
//   fail METHOD REGEX N STATUS [CODE]   the N-th matching request gets STATUS
//   intercept METHOD REGEX BODY-REGEX STATUS [BODY]   every matching request
//                         gets STATUS with BODY (the rest of the line; "-"
//                         for none) and never reaches the service
//   reply METHOD REGEX STATUS [BODY]   every matching request reaches the
//                         service, and its answer is replaced by STATUS with
//                         BODY (the rest of the line; "-" for none)
//   clear                 ends every intercept and reply
// Test code only.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "testing/fake_note_service.h"

namespace {

using kavro::Json;
using kavro::testing::CannedResponse;
using kavro::testing::FakeNoteService;

std::string handle(FakeNoteService& service, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "hold") {
    std::string method, pattern;
    if (!(in >> method >> pattern)) return "error: hold METHOD REGEX";
    service.hold(method, pattern);
    return "ok";
  }
  if (verb == "release") {
    service.release();
    return "ok";
  }
  if (verb == "fail") {
    std::string method, pattern, code = "failed";
    int nth = 0, status = 0;
    if (!(in >> method >> pattern >> nth >> status)) return "error: fail METHOD REGEX N STATUS";
    in >> code;
    service.fail(method, pattern, nth,
                 CannedResponse{.status = status,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = Json{{"error", {{"code", code}}}}.dump()});
    return "ok";
  }
  if (verb == "intercept") {
    std::string method, pattern, body_pattern, body;
    int status = 0;
    if (!(in >> method >> pattern >> body_pattern >> status)) {
      return "error: intercept METHOD REGEX BODY-REGEX STATUS [BODY]";
    }
    std::getline(in >> std::ws, body);
    if (body == "-") body.clear();
    service.intercept(method, pattern, body_pattern,
                      CannedResponse{.status = status, .body = body});
    return "ok";
  }
  if (verb == "reply") {
    std::string method, pattern, body;
    int status = 0;
    if (!(in >> method >> pattern >> status)) return "error: reply METHOD REGEX STATUS [BODY]";
    std::getline(in >> std::ws, body);
    if (body == "-") body.clear();
    const CannedResponse answer{.status = status, .body = body};
    service.rewrite(method, pattern, [answer](const CannedResponse&) { return answer; });
    return "ok";
  }
  if (verb == "clear") {
    service.clear_intercepts();
    return "ok";
  }
  return "error: unknown command " + verb;
}

}  // namespace

int main(int argc, char** argv) {
  std::string token;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--token" && i + 1 < argc) token = argv[++i];
  }
  if (token.empty()) {
    std::fputs("usage: fake-note-service --token TOKEN\n", stderr);
    return 2;
  }
  auto service = FakeNoteService::start(token);
  if (!service.ok()) {
    std::fprintf(stderr, "fake-note-service: %s\n", service.error().c_str());
    return 1;
  }
  std::cout << (*service)->base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << handle(**service, line) << std::endl;
  }
  // Standard input closed: keep serving until killed.
  for (;;) ::pause();
}

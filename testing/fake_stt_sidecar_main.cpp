// testing/fake_stt_sidecar_main.cpp
// A stand-in for the speech sidecars in tests, installed (linked or copied)
// as <folder>/whisper or <folder>/vibeasr; argv[0]'s file name picks the part.
// It reads its behaviour from files beside it named <program path>.<key>, all
// optional:
//   .exit      exit code as text (default 0)     .stderr  bytes for stderr
//   .output    whisper: "file" (default: <-of>.json), "input-json"
//              (<wav>.json), "empty" (an empty transcription list), "none"
//   .json      whisper: the JSON text written (default: "hello" 0-1500 ms,
//              "world" 1500-3000 ms, language "en")
//   .stdout    vibeasr: bytes printed for the transcription (default markers
//              around "hello world"); .help the text printed for --help
//   .gate      a path: wait until that file exists before answering
//   .ignore-term  when present, SIGTERM is ignored (only SIGKILL ends it)
// Traces: <path>.argv (arguments after argv[0], each followed by a NUL),
// <path>.stdin (bytes read), <path>.env (MODELSCOPE_CACHE= and HF_HOME= lines),
// <path>.wav ("channels=1 rate=16000 bits=16" of the audio file it was
// given), <path>.scratch (that file's folder and its mode in octal), .pid,
// and .pids (every run's pid, one a line).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Beside this file: the stand-ins build without the project's include path.
#include "fake_program_files.h"

namespace {

namespace fp = kavro::testing::fake_program;
using fp::arg_after;
using fp::exists;
using fp::read_text;
using fp::write_text;

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t le(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void trace_audio(const std::string& self, const std::string& wav) {
  unsigned char header[44] = {0};
  std::ifstream in(wav, std::ios::binary);
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  std::ostringstream line;
  if (in.gcount() == 44 && std::memcmp(header, "RIFF", 4) == 0) {
    line << "channels=" << le(header + 22, 2) << " rate=" << le(header + 24, 4)
         << " bits=" << le(header + 34, 2);
  } else {
    line << "not a wav";
  }
  write_text(self + ".wav", line.str());
  std::string dir = wav.substr(0, wav.rfind('/'));
  struct stat st {};
  std::ostringstream mode;
  if (::stat(dir.c_str(), &st) == 0) mode << std::oct << (st.st_mode & 07777);
  write_text(self + ".scratch", dir + "\n" + mode.str());
}

void wait_gate(const std::string& self) {
  if (!exists(self + ".gate")) return;
  std::string gate = read_text(self + ".gate");
  while (!gate.empty() && (gate.back() == '\n' || gate.back() == '\r')) gate.pop_back();
  while (!exists(gate)) ::usleep(20 * 1000);
}

constexpr char kDefaultJson[] = R"({"result":{"language":"en"},"transcription":[)"
                                R"({"offsets":{"from":0,"to":1500},"text":" hello"},)"
                                R"({"offsets":{"from":1500,"to":3000},"text":" world"}]})";

int finish(const std::string& self) {
  if (exists(self + ".stderr")) std::cerr << read_text(self + ".stderr") << std::flush;
  return exists(self + ".exit") ? std::atoi(read_text(self + ".exit").c_str()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  if (exists(self + ".ignore-term")) ::signal(SIGTERM, SIG_IGN);
  fp::trace_engine_run(self, args);
  std::ofstream(self + ".pids", std::ios::app) << ::getpid() << "\n";

  if (base_name(self) == "vibeasr") {
    if (args.size() == 1 && args[0] == "--help") {
      std::cout << (exists(self + ".help") ? read_text(self + ".help")
                                           : std::string("usage: vibeasr --token-stream\n"));
      return 0;
    }
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    write_text(self + ".stdin", in);
    std::string path = in.substr(0, in.find('\n'));
    trace_audio(self, path);
    wait_gate(self);
    std::cout << (exists(self + ".stdout")
                      ? read_text(self + ".stdout")
                      : std::string("---READY---\n---ACK---\nhello world\n---END---\n"));
    return finish(self);
  }

  // whisper
  const std::string wav = arg_after(args, "-f");
  trace_audio(self, wav);
  wait_gate(self);
  const int code = finish(self);
  std::string mode = exists(self + ".output") ? read_text(self + ".output") : "file";
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();
  const std::string json = exists(self + ".json") ? read_text(self + ".json") : kDefaultJson;
  if (mode == "file") {
    write_text(arg_after(args, "-of") + ".json", json);
  } else if (mode == "input-json") {
    write_text(wav + ".json", json);
  } else if (mode == "empty") {
    write_text(arg_after(args, "-of") + ".json", R"({"transcription":[]})");
  }
  return code;
}

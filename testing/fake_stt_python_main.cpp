// testing/fake_stt_python_main.cpp
// A stand-in for the engines' Python interpreters in tests (pointed at by
// KAVRO_FUNASR_PYTHON, KAVRO_MLX_PYTHON, KAVRO_WHISPERX_PYTHON). "-c" probes
// exit 0. Otherwise argv[1] is the script; it acts by the script's file name:
// funasr_transcribe.py prints a log line and then the FunASR JSON result on
// one line; the others write their JSON to the path after "--output".
// Behaviour files beside it, <program path>.<key>, all optional:
//   .exit, .stderr   exit code and standard error
//   .json            the JSON text printed or written (a default per engine)
//   .output          "none": write no output file
// Traces: .argv (arguments after argv[0], NUL after each), .env
// (MODELSCOPE_CACHE= and HF_HOME= lines), .pid.
// sherpa_voiceprint.py keeps the segments file it got (.segments, its path in
// .segments-path; every run appends "<audio path>\t<segments>" to .runs) and
// prints {"embeddings": [...]} for the requested ids found in the fixture
// table .embeddings (a JSON object id -> array of numbers; none: empty list),
// in request order; .json replaces that line. With .exit set it prints only
// .stderr.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Beside this file: the stand-ins build without the project's include path.
#include "fake_program_files.h"

namespace fp = kavro::testing::fake_program;
using fp::exists;
using fp::read_text;
using fp::write_text;

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "-c") return 0;
  fp::trace_engine_run(self, args);
  const std::string script = args.empty() ? "" : args[0];
  const std::string name = script.substr(script.rfind('/') + 1);
  if (exists(self + ".stderr")) std::cerr << read_text(self + ".stderr") << std::flush;
  const int code = exists(self + ".exit") ? std::atoi(read_text(self + ".exit").c_str()) : 0;
  if (name == "sherpa_voiceprint.py") {
    const std::string segments_path = fp::arg_after(args, "--segments-json-file");
    const std::string segments = read_text(segments_path);
    write_text(self + ".segments", segments);
    write_text(self + ".segments-path", segments_path);
    std::ofstream(self + ".runs", std::ios::app)
        << (args.size() > 1 ? args[1] : "") << "\t" << segments << "\n";
    if (code != 0) return code;
    std::cout << "voiceprint: loading model\n";
    if (exists(self + ".json")) {
      std::cout << read_text(self + ".json") << std::flush;
      return 0;
    }
    nlohmann::json table = nlohmann::json::object();
    if (exists(self + ".embeddings"))
      table = nlohmann::json::parse(read_text(self + ".embeddings"));
    nlohmann::json list = nlohmann::json::array();
    for (const nlohmann::json& request : nlohmann::json::parse(segments)) {
      const nlohmann::json& id = request["id"];
      if (!id.is_string() || !table.contains(id.get<std::string>())) continue;
      list.push_back({{"id", id}, {"embedding", table[id.get<std::string>()]}});
    }
    std::cout << nlohmann::json{{"embeddings", list}}.dump() << "\n" << std::flush;
    return 0;
  }
  std::string json;
  if (exists(self + ".json")) {
    json = read_text(self + ".json");
  } else if (name == "funasr_transcribe.py") {
    json = R"({"text":"你好世界","sentence_info":[{"sentence":"你好","start":0,"end":800,"spk":0},)"
           R"({"sentence":"世界","start":800,"end":1600,"spk":1}]})";
  } else if (name == "moss_transcribe.py") {
    json = R"({"segments":[{"text":"hello","start":0.0,"end":1.5,"speaker":"1"},)"
           R"({"text":"world","start":1.5,"end":3.0,"speaker":"2"}]})";
  } else {
    json = R"({"segments":[{"text":"hello","start":0.0,"end":1.5},)"
           R"({"text":" world","start":1.5,"end":3.0,"speaker":"9"}]})";
  }
  if (name == "funasr_transcribe.py") {
    std::cout << "funasr: loading model\nprogress 100%\n" << json << std::flush;
    return code;
  }
  const std::string output = fp::arg_after(args, "--output");
  const bool none = exists(self + ".output") && read_text(self + ".output").rfind("none", 0) == 0;
  if (!none && !output.empty() && code == 0) write_text(output, json);
  std::cout << "done\n";
  return code;
}

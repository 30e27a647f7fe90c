// testing/whisper_pocketsphinx_shim_main.cpp
// A test-only `whisper`: a real recogniser behind the whisper sidecar's
// command line. It runs Debian's `pocketsphinx_continuous -infile <-f file>
// -time yes` and writes whisper's JSON output layout (<-of>.json: pieces with
// `text` and millisecond `offsets`) from the recognised words and their times,
// one piece per utterance (at most 12 words). No words: an empty list.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace {

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

bool is_filler(const std::string& word) {
  return word.empty() || word[0] == '<' || word[0] == '[' || word[0] == '+';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kavro::ProcessOptions p;
  p.argv = {"pocketsphinx_continuous",
            "-infile",
            arg_after(args, "-f"),
            "-time",
            "yes",
            "-logfn",
            "/dev/null"};
  kavro::Result<kavro::ProcessOutput> out = kavro::run_process(p);
  if (!out.ok() || !out->status.success()) {
    std::cerr << "error: pocketsphinx failed: " << (out.ok() ? out->stderr_text : out.error())
              << "\n";
    return 1;
  }
  kavro::Json pieces = kavro::Json::array();
  std::string text;
  long from = -1, to = 0;
  int words = 0;
  auto flush = [&] {
    if (words > 0) pieces.push_back({{"text", text}, {"offsets", {{"from", from}, {"to", to}}}});
    text.clear();
    from = -1;
    words = 0;
  };
  std::istringstream lines(out->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string word;
    double start = 0, end = 0, conf = 0;
    if (!(in >> word >> start >> end >> conf)) continue;  // the hypothesis lines
    if (word == "<s>") flush();
    if (is_filler(word)) continue;
    const size_t paren = word.find('(');  // alternative pronunciations: "word(2)"
    if (paren != std::string::npos) word = word.substr(0, paren);
    if (from < 0) from = static_cast<long>(start * 1000);
    to = static_cast<long>(end * 1000);
    text += " " + word;
    if (++words == 12) flush();
  }
  flush();
  std::ofstream(arg_after(args, "-of") + ".json")
      << kavro::Json{{"result", {{"language", "en"}}}, {"transcription", pieces}}.dump();
  return 0;
}

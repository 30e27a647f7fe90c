// shell/spoken_words_test_support.h
// Comparing what a real speech engine heard with the text that was spoken:
// the words (lower case, letters and digits) and how many of them came back
// in order. For the tests that run flite and pocketsphinx end to end.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace kavro::shell::test {

// Lower-case words of a text, letters and digits only.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// How many of `expected` appear in `got` in order (longest common subsequence).
inline size_t in_order(const std::vector<std::string>& expected,
                       const std::vector<std::string>& got) {
  std::vector<size_t> prev(got.size() + 1, 0), cur(got.size() + 1, 0);
  for (const std::string& e : expected) {
    for (size_t j = 1; j <= got.size(); ++j) {
      cur[j] = e == got[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[got.size()];
}

}  // namespace kavro::shell::test

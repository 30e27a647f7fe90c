// The tray menu's labels and the recording tooltip as the tests expect them
// where an installed font draws every sign, in the page's two languages
// (Chinese until the page tells its language), written with their code
// points where they are Chinese or signs: ▶ U+25B6, ⏸ U+23F8, ⏹ U+23F9,
// ▣ U+25A3, ▤ U+25A4, ⏻ U+23FB, 🔴 U+1F534, ⏺ U+23FA. Where a sign is
// drawn by no font, the tray leaves it out with the blanks after it:
// without_signs() gives those texts.
#pragma once

#include <string>
#include <vector>

namespace kavro::shell::test {

inline const std::string kStart = "\u25B6  Start recording";
inline const std::string kPause = "\u23F8  Pause recording";
inline const std::string kResume = "\u25B6  Resume recording";
inline const std::string kStop = "\u23F9  Stop and save";
inline const std::string kShowMain = "\u25A3  Show main window";
inline const std::string kSubtitles = "\u25A4  Show live subtitles";
inline const std::string kQuit = "\u23FB  Quit Kavro";
inline const std::string kRecordingPrefix = "\U0001F534  Recording  ";
inline const std::string kPausedPrefix = "\u23F8  Paused  ";

inline const std::string kStartZh = "\u25B6  \u5F00\u542F\u5F55\u97F3";           // 开启录音
inline const std::string kPauseZh = "\u23F8  \u6682\u505C\u5F55\u97F3";           // 暂停录音
inline const std::string kResumeZh = "\u25B6  \u7EE7\u7EED\u5F55\u97F3";          // 继续录音
inline const std::string kStopZh = "\u23F9  \u505C\u6B62\u5E76\u4FDD\u5B58";      // 停止并保存
inline const std::string kShowMainZh = "\u25A3  \u663E\u793A\u4E3B\u7A97\u53E3";  // 显示主窗口
inline const std::string kSubtitlesZh =
    "\u25A4  \u663E\u793A\u5B9E\u65F6\u5B57\u5E55";               // 显示实时字幕
inline const std::string kQuitZh = "\u23FB  \u9000\u51FA Kavro";  // 退出 Kavro
inline const std::string kRecordingPrefixZh = "\U0001F534  \u5F55\u97F3\u4E2D  ";  // 录音中
inline const std::string kPausedPrefixZh = "\u23F8  \u5DF2\u6682\u505C  ";         // 已暂停

// The tooltip while recording, before its running time.
inline const std::string kRecordingTooltip = "Kavro \u2014 \u23FA Recording  ";

// Every sign, by its code point and as UTF-8.
struct TraySign {
  char32_t code_point;
  std::string text;
};
inline const std::vector<TraySign> kEverySign = {
    {0x25B6, "\u25B6"}, {0x23F8, "\u23F8"}, {0x23F9, "\u23F9"},      {0x25A3, "\u25A3"},
    {0x25A4, "\u25A4"}, {0x23FB, "\u23FB"}, {0x1F534, "\U0001F534"}, {0x23FA, "\u23FA"}};
// The signs that DejaVu, the one font of Debian's fonts-dejavu-core, lacks:
// the pause, stop, power and record signs and the red circle.
inline const std::vector<TraySign> kSignsDejaVuLacks = {{0x23F8, "\u23F8"},
                                                        {0x23F9, "\u23F9"},
                                                        {0x23FB, "\u23FB"},
                                                        {0x1F534, "\U0001F534"},
                                                        {0x23FA, "\u23FA"}};

// `text` without each of `signs` and the blanks (at most two) after it.
inline std::string without_signs(std::string text, const std::vector<TraySign>& signs) {
  for (const TraySign& sign : signs) {
    for (size_t at; (at = text.find(sign.text)) != std::string::npos;) {
      size_t end = at + sign.text.size();
      for (int blanks = 0; blanks < 2 && end < text.size() && text[end] == ' '; ++blanks) ++end;
      text.erase(at, end - at);
    }
  }
  return text;
}

}  // namespace kavro::shell::test

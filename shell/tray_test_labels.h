// The tray menu's labels as the tests expect them, in the page's two
// languages (Chinese until the page tells its language), written with their
// code points where they are Chinese or signs (▶ U+25B6, ▣ U+25A3, ▤ U+25A4).
#pragma once

#include <string>

namespace kavro::shell::test {

inline const std::string kStart = "\u25B6  Start recording";
inline const std::string kPause = "Pause recording";
inline const std::string kResume = "\u25B6  Resume recording";
inline const std::string kStop = "Stop and save";
inline const std::string kShowMain = "\u25A3  Show main window";
inline const std::string kSubtitles = "\u25A4  Show live subtitles";
inline const std::string kQuit = "Quit Kavro";
inline const std::string kRecordingPrefix = "Recording  ";
inline const std::string kPausedPrefix = "Paused  ";

inline const std::string kStartZh = "\u25B6  \u5F00\u542F\u5F55\u97F3";           // 开启录音
inline const std::string kPauseZh = "\u6682\u505C\u5F55\u97F3";                   // 暂停录音
inline const std::string kResumeZh = "\u25B6  \u7EE7\u7EED\u5F55\u97F3";          // 继续录音
inline const std::string kStopZh = "\u505C\u6B62\u5E76\u4FDD\u5B58";              // 停止并保存
inline const std::string kShowMainZh = "\u25A3  \u663E\u793A\u4E3B\u7A97\u53E3";  // 显示主窗口
inline const std::string kSubtitlesZh =
    "\u25A4  \u663E\u793A\u5B9E\u65F6\u5B57\u5E55";                    // 显示实时字幕
inline const std::string kQuitZh = "\u9000\u51FA Kavro";               // 退出 Kavro
inline const std::string kRecordingPrefixZh = "\u5F55\u97F3\u4E2D  ";  // 录音中
inline const std::string kPausedPrefixZh = "\u5DF2\u6682\u505C  ";     // 已暂停

}  // namespace kavro::shell::test

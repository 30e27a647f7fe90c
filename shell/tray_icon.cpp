// shell/tray_icon.cpp
#include "shell/tray_icon.h"

#include <cstdlib>

namespace kavro::shell {
namespace {

constexpr int kSize = 32;
constexpr int kCorner = 7;  // radius of the rounded corners

bool inside_rounded_square(int x, int y) {
  const int cx = x < kCorner ? kCorner : x >= kSize - kCorner ? kSize - kCorner - 1 : x;
  const int cy = y < kCorner ? kCorner : y >= kSize - kCorner ? kSize - kCorner - 1 : y;
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= kCorner * kCorner;
}

// Three bars, 4 pixels wide, centred, of heights 10, 18 and 12.
bool inside_bar(int x, int y) {
  struct Bar {
    int left;
    int height;
  };
  constexpr Bar kBars[] = {{8, 10}, {14, 18}, {20, 12}};
  for (const Bar& bar : kBars) {
    const int top = (kSize - bar.height) / 2;
    if (x >= bar.left && x < bar.left + 4 && y >= top && y < top + bar.height) return true;
  }
  return false;
}

}  // namespace

framework::TrayImage default_window_icon() {
  framework::TrayImage image{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4, 0)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint8_t* p = &image.rgba[(y * kSize + x) * 4];
      if (!inside_rounded_square(x, y)) continue;  // transparent
      if (inside_bar(x, y)) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 0x2F;
        p[1] = 0x6B;
        p[2] = 0xF5;
      }
      p[3] = 255;
    }
  }
  return image;
}

}  // namespace kavro::shell

// framework/clipboard_image.h
// The image on the desktop's clipboard as PNG bytes. GTK realisation: the
// "image/png" target is taken unchanged; any other image target comes as a
// GdkPixbuf and is encoded to PNG. Without a display (headless) there is no
// clipboard image. Main thread only (the GTK clipboard waits in a nested
// main loop).
#pragma once

#include <string>

#include "base/status.h"

namespace kavro::framework {

inline constexpr char kNoClipboardImageMessage[] = "剪贴板中没有图片";

// The PNG bytes, or "剪贴板中没有图片" (no image target, no display),
// "剪贴板图片无法解析" (the image could not be read), "剪贴板图片转码失败"
// (it could not be encoded as PNG).
Result<std::string> read_clipboard_png();

}  // namespace kavro::framework

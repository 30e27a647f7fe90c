// notes/image_staging.h
// Images added to a note before it is saved: written into the staging
// folder under a fresh name ("paste-" or "pick-" and a UUID), answered with
// the file's path (which the note save takes in) and its `local-media`
// address for the preview. Free functions; safe from any thread (every
// staged file has a name of its own). The clipboard itself is read by the
// caller on the main thread (framework/clipboard_image.h).
#pragma once

#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::notes {

inline constexpr char kNoIphoneCameraMessage[] =
    "当前窗口暂不支持 iPhone 相机，请使用截图粘贴或本地图片导入";
inline constexpr char kClipboardReadFailedMessage[] = "读取剪贴板失败";

// jpg, png, gif, webp (13 bytes at least), bmp, heic (any "ftyp" box at
// offset 4, 13 bytes at least), else img. Never fails.
std::string sniff_image_extension(std::string_view bytes);

// Writes `bytes` as <prefix>-<uuid>.<ext> into the staging folder:
// {"path", "url"}. "Image payload is empty" for no bytes.
Result<OrderedJson> write_staged_image(const AppPaths& app, std::string_view bytes,
                                       std::string_view prefix, std::string_view extension);

// The raw request body of the page's paste, with the sniffed extension.
Result<OrderedJson> stage_image_bytes(const AppPaths& app, std::string_view bytes);

// A copy of a picked file (which stays as it is): its own extension when it
// is a safe one, else the sniffed one. "Image file is empty" for an empty
// file; "Image file is not a regular file" for a pipe or a device; the
// system's text when it cannot be read.
Result<OrderedJson> stage_image_from_path(const AppPaths& app, std::string_view path);

// The clipboard's PNG bytes (read on the main thread), staged as a paste.
Result<OrderedJson> stage_clipboard_png(const AppPaths& app, std::string_view png);

}  // namespace kavro::notes

// framework/gtk_clipboard.cpp
// The clipboard image through GTK, in the GTK module (the program reaches it
// through the module's clipboard entry). Main thread only.
#include <gtk/gtk.h>

#include "framework/clipboard_image.h"
#include "framework/gtk_internal.h"

namespace kavro::framework {

Result<std::string> read_gtk_clipboard_png() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return FailedPrecondition(kNoClipboardImageMessage);
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) {
    return FailedPrecondition(kNoClipboardImageMessage);
  }
  const GdkAtom png = gdk_atom_intern_static_string("image/png");
  bool has_png = false;
  for (gint i = 0; i < count; ++i) has_png = has_png || targets[i] == png;
  const bool has_image = gtk_targets_include_image(targets, count, FALSE);
  g_free(targets);
  if (has_png) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, png);
    if (data != nullptr) {
      const gint length = gtk_selection_data_get_length(data);
      std::string bytes;
      if (length > 0) {
        bytes.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                     static_cast<size_t>(length));
      }
      gtk_selection_data_free(data);
      if (!bytes.empty()) return bytes;
    }
  }
  if (!has_png && !has_image) return FailedPrecondition(kNoClipboardImageMessage);
  GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
  if (pixbuf == nullptr) return FailedPrecondition("剪贴板图片无法解析");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (error != nullptr) g_error_free(error);
  if (!saved || buffer == nullptr) {
    g_free(buffer);
    return FailedPrecondition("剪贴板图片转码失败");
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace kavro::framework

// store/local_media_types.h
// The media type that `local-media` answers for a file, chosen from the file
// name's extension with the program's own table (never the system's MIME
// database, so answers do not depend on the machine). Pure; safe from any
// thread.
#pragma once

#include <string_view>

namespace kavro::local_media {

// The Content-Type for `file_name` (a file name or a path): its extension
// (text after the last "." of the name, compared ignoring ASCII case; a name
// whose only dot leads it has none) looked up in the table, else
// "application/octet-stream".
std::string_view media_type_for(std::string_view file_name);

}  // namespace kavro::local_media

// base/http_reason.h
// The standard reason phrase of an HTTP status code ("Not Found" for 404),
// for messages about answers whose own phrase is missing (HTTP/2 sends none).
// Pure function; any thread.
#pragma once

namespace kavro {

// "" for a code without a phrase here.
const char* standard_reason(long status);

}  // namespace kavro

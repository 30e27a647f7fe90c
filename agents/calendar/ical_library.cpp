// agents/calendar/ical_library.cpp
#include "agents/calendar/ical_library.h"

namespace kavro::agents::calendar {
namespace {

// A function with no arguments, as load_once takes its loader, that fixes the soname the process
// opens.
Result<IcalLibrary> load_system_ical() { return load_ical_library("libical.so.3"); }

}  // namespace

Result<IcalLibrary> load_ical_library(const char* soname) {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library,
                         SystemLibrary::open(soname, "The iCalendar library"));
  IcalLibrary table;
  // Binds each function named in KAVRO_ICAL_FUNCTIONS from `library` into `table`.
  KAVRO_ICAL_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  return table;
}

Result<const IcalLibrary*> ical_library() { return load_once<IcalLibrary, load_system_ical>(); }

}  // namespace kavro::agents::calendar

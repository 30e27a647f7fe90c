// agents/calendar/ecal_library.cpp
#include "agents/calendar/ecal_library.h"

namespace kavro::agents::calendar {
namespace {

// The shared object is opened first; when that fails, KAVRO_ASSIGN_OR_RETURN returns its error
// before any member of the table is bound.
Result<EcalLibrary> load_ecal_library() {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library,
                         SystemLibrary::open("libecal-2.0.so.2", "The desktop calendar library"));
  EcalLibrary table;
  KAVRO_ECAL_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  return table;
}

}  // namespace

Result<const EcalLibrary*> ecal_library() { return load_once<EcalLibrary, load_ecal_library>(); }

}  // namespace kavro::agents::calendar

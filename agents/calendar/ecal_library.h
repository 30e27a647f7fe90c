// agents/calendar/ecal_library.h
// evolution-data-server's calendar client library (libecal-2.0.so.2), opened
// on the first use of the desktop's calendar instead of at launch: libecal
// brings libsoup, libical-glib, the online-accounts libraries and more with
// it, and a launch needs none of them. The functions eds_calendar_store.cpp
// calls are bound once for the process (those of libical-glib and
// libedataserver through libecal, which loads them); safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const EcalLibrary* ecal, ecal_library());
//   ESourceRegistry* registry = ecal->e_source_registry_new_sync(nullptr, &error);
#pragma once

#include <libecal/libecal.h>

#include "base/system_library.h"

namespace kavro::agents::calendar {

#define KAVRO_ECAL_FUNCTIONS(X)             \
  X(e_cal_client_connect_sync)              \
  X(e_cal_client_create_object_sync)        \
  X(e_cal_client_error_quark)               \
  X(e_cal_client_get_object_sync)           \
  X(e_cal_client_modify_object_sync)        \
  X(e_cal_client_remove_object_sync)        \
  X(e_client_error_quark)                   \
  X(e_client_is_readonly)                   \
  X(e_source_get_display_name)              \
  X(e_source_get_parent)                    \
  X(e_source_get_uid)                       \
  X(e_source_has_extension)                 \
  X(e_source_registry_check_enabled)        \
  X(e_source_registry_list_enabled)         \
  X(e_source_registry_new_sync)             \
  X(e_source_registry_ref_default_calendar) \
  X(e_source_registry_ref_source)           \
  X(i_cal_component_get_first_component)    \
  X(i_cal_component_new_from_string)

struct EcalLibrary {
  KAVRO_ECAL_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The desktop calendar library is not available: ...").
Result<const EcalLibrary*> ecal_library();

}  // namespace kavro::agents::calendar

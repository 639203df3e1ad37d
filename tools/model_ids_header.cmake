# Writes a C++ header naming the catalogue models the page reads, from the
# page's own list, so that the Ceramic node's interest list and the page can
# never name different models. Run as a build step:
#   cmake -DIN=frontend/src/ceramic/model-ids.json -DOUT=catalogue_model_ids.hpp -P model_ids_header.cmake
file(READ "${IN}" json)
string(JSON count ERROR_VARIABLE bad LENGTH "${json}")
if(bad OR count EQUAL 0)
  message(FATAL_ERROR "${IN}: not a non-empty JSON object of model ids (${bad})")
endif()
set(ids)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON kind MEMBER "${json}" ${i})
  string(JSON id ERROR_VARIABLE bad GET "${json}" "${kind}")
  # The ids go into one comma-separated argument: base36 stream ids only.
  if(bad OR NOT id MATCHES "^k[0-9a-z]+$")
    message(FATAL_ERROR "${IN}: the id of \"${kind}\" is not a base36 stream id: ${id}")
  endif()
  list(APPEND ids "${id}")
endforeach()
list(JOIN ids "," joined)

set(text "// Generated at build time from frontend/src/ceramic/model-ids.json: edit that file.
#pragma once

namespace ceramic {

// The stream ids of every catalogue model the page reads, separated by commas.
inline constexpr const char* kCatalogueModelIds = \"${joined}\";

}  // namespace ceramic
")
# Written only when it changes, so an unchanged list rebuilds nothing.
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

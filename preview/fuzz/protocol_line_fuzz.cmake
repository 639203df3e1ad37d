# The request/answer line parsers and the peer line check.
qm_preview_fuzz(protocol_line_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_line_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/preview/src/protocol_lines.cpp
          ${PROJECT_SOURCE_DIR}/preview/src/text.cpp
  LIBS -lfmt
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/protocol_line_seeds
  ARGS -max_len=4096
  SECONDS 15)

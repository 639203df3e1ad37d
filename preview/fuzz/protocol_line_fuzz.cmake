# The request/answer line parsers and the peer line check.
qm_fuzz_target(protocol_line_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_line_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/preview/src/protocol_lines.cpp
          ${PROJECT_SOURCE_DIR}/base/src/text.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/preview/include ${PROJECT_SOURCE_DIR}/preview/src ${PROJECT_SOURCE_DIR}/base/include
  LIBS -lfmt
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/protocol_line_seeds
  ARGS -max_len=4096
  SECONDS 15)

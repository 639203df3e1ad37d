# WebM reader and stream decoding on hostile bytes. -malloc_limit_mb turns any
# allocation a hostile stream could inflate into a failure.
qm_fuzz_target(preview_webm_reader_fuzz NEEDS_EXPECTED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webm_reader_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/preview/src/webm_reader.cpp
          ${PROJECT_SOURCE_DIR}/preview/src/webm_writer.cpp
          ${PROJECT_SOURCE_DIR}/preview/src/io.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/preview/include
  LIBS ${OPUS_LINK_LIBRARIES}
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus
  ARGS -malloc_limit_mb=64 -timeout=10
  SECONDS 20)

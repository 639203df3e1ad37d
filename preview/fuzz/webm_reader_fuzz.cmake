# WebM reader and stream decoding on hostile bytes. These sources use
# std::expected, which libstdc++ offers to clang only from clang 16 on (it
# needs constrained special members); that clang still reports the older
# __cpp_concepts value, hence the override. Without such a clang the target
# is left out.
find_program(QM_CLANGXX_16 NAMES clang++-19 clang++-18 clang++-17 clang++-16)
if(QM_CLANGXX_16)
  set(_name preview_webm_reader_fuzz)
  set(_out ${CMAKE_BINARY_DIR}/bin/${_name})
  set(_dir ${CMAKE_BINARY_DIR}/fuzz/${_name})
  file(MAKE_DIRECTORY ${_dir}/corpus ${_dir}/artifacts)
  set(_src ${CMAKE_CURRENT_LIST_DIR}/webm_reader_fuzz.cpp ${PROJECT_SOURCE_DIR}/preview/src/webm_reader.cpp
           ${PROJECT_SOURCE_DIR}/preview/src/webm_writer.cpp ${PROJECT_SOURCE_DIR}/preview/src/io.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${QM_CLANGXX_16} -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g
            -fsanitize=fuzzer,address -Wall -Wextra -I${PROJECT_SOURCE_DIR}/preview/include
            -MD -MF ${_out}.d ${_src} ${OPUS_LINK_LIBRARIES} -o ${_out}
    DEPENDS ${_src}
    DEPFILE ${_out}.d
    COMMENT "Building fuzz target ${_name} with clang"
    VERBATIM)
  add_custom_target(${_name} ALL DEPENDS ${_out})
  # -malloc_limit_mb turns any allocation a hostile stream could inflate into a failure.
  add_test(NAME ${_name}
    COMMAND ${_out} -max_total_time=20 -malloc_limit_mb=64 -timeout=10
            -artifact_prefix=${_dir}/artifacts/ ${_dir}/corpus ${CMAKE_CURRENT_LIST_DIR}/corpus)
  set_tests_properties(${_name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endif()

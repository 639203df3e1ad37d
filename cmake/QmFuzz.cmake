# libFuzzer targets. The rest of the build uses g++, but libFuzzer needs
# clang's coverage, so each target is compiled from the sources it names in
# one clang command, and CTest runs it briefly.
#
# libstdc++ offers std::expected to clang only from clang 16 on (it needs
# constrained special members), and that clang still reports an older
# __cpp_concepts value: code that uses std::expected asks for NEEDS_EXPECTED
# (clang 16+ with the override); other code uses clang 14, whose std::variant
# the override would break. A target whose clang is missing is left out.
find_program(QM_CLANGXX_14 NAMES clang++-14 clang++)
find_program(QM_CLANGXX_16 NAMES clang++-19 clang++-18 clang++-17 clang++-16)

# qm_fuzz_target(name [NEEDS_EXPECTED] SOURCES ... [INCLUDES ...] [LIBS ...]
#                [SEEDS dir] [ARGS ...] [SECONDS n])
function(qm_fuzz_target name)
  cmake_parse_arguments(F "NEEDS_EXPECTED" "SECONDS" "SOURCES;INCLUDES;LIBS;SEEDS;ARGS" ${ARGN})
  if(F_NEEDS_EXPECTED)
    set(cxx ${QM_CLANGXX_16})
    set(extra -D__cpp_concepts=202002L -Wno-macro-redefined)
  else()
    set(cxx ${QM_CLANGXX_14})
    set(extra)
  endif()
  if(NOT cxx)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 15)
  endif()
  set(out ${CMAKE_BINARY_DIR}/bin/${name})
  set(dir ${CMAKE_BINARY_DIR}/fuzz/${name})
  file(MAKE_DIRECTORY ${dir}/corpus ${dir}/artifacts)
  set(includes)
  foreach(i ${F_INCLUDES})
    list(APPEND includes -I${i})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${cxx} -std=c++2b ${extra} -O1 -g -fsanitize=fuzzer,address -Wall -Wextra ${includes}
            -MD -MF ${out}.d ${F_SOURCES} ${F_LIBS} -o ${out}
    DEPENDS ${F_SOURCES}
    DEPFILE ${out}.d
    COMMENT "Building fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  # New inputs go to the build folder's corpus; the seeds in the source tree
  # are only read.
  add_test(NAME ${name}
    COMMAND ${out} -max_total_time=${F_SECONDS} -artifact_prefix=${dir}/artifacts/ ${F_ARGS} ${dir}/corpus
            ${F_SEEDS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

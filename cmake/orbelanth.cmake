# One library per subsystem: include/ is its contract, src/ its implementation, tests/ one gtest binary.
#   orbelanth_subsystem(storage DEPS core usearch)
function(orbelanth_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  orbelanth_warnings(${name})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  if(tests AND BUILD_TESTING)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # Where the subsystem keeps its fuzz inputs, so that its tests can replay them, and the files
    # its tests read.
    target_compile_definitions(${name}_tests PRIVATE
                               ORBELANTH_FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus"
                               ORBELANTH_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    orbelanth_warnings(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  endif()
endfunction()

function(orbelanth_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=switch
    # Designated initializers leave defaulted members out on purpose.
    -Wno-missing-field-initializers)
  if(ORBELANTH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A libFuzzer target, built only with -DORBELANTH_FUZZ=ON and clang (scripts/fuzz.sh):
#   orbelanth_fuzz_target(wal_entry_fuzz fuzz/wal_entry_fuzz.cc storage)
# Its seed and regression inputs are the files in <subsystem>/fuzz/corpus/<name>/; keep its body in
# a library function that the subsystem's tests run over those files too. The target fuzz_targets
# builds every fuzz target, and fuzz_targets/<name>.txt in the build tree names its program and
# its corpus folder, one a line.
function(orbelanth_fuzz_target name source)
  if(NOT ORBELANTH_FUZZ)
    return()
  endif()
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_executable(${name} ${source})
  add_dependencies(fuzz_targets ${name})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  orbelanth_warnings(${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets/${name}.txt
       CONTENT "$<TARGET_FILE:${name}>\n${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}\n")
endfunction()

# One library per subsystem folder, its tests beside its sources.
#
#   kavro_module(NAME <target> [DIR <folder>] [DEPS <libs...>] [TEST_DEPS <libs...>])
#
# Every *.cpp in the folder that is not a *_test.cpp or *_main.cpp goes into the
# library; every *_test.cpp goes into one test program <target>_tests, whose
# GoogleTest cases CTest discovers before running them.
# Both are unity builds (see kavro_unity below).
# Precompiled headers (unless KAVRO_PCH is off): the libraries in
# KAVRO_JSON_MODULES, most of whose files reach nlohmann JSON, precompile it
# with the common standard headers; every test program precompiles GoogleTest
# (and JSON when its library is in the list). Elsewhere a precompiled header
# costs more to load than it saves.
set(KAVRO_JSON_MODULES kavro_shell kavro_framework kavro_store kavro_audio)
set(KAVRO_PCH_STD <functional> <map> <memory> <mutex> <optional> <string> <vector>)

# Every test gets TIMEOUT 60: a test that runs longer fails, so a slow test is
# seen when it is written. A test that must run longer is marked long from the
# CMakeLists.txt of its folder, by a regular expression over its CTest name:
#
#   kavro_long_tests(<module> <regex>...)   # label "long", TIMEOUT 600
set(KAVRO_TEST_TIMEOUT 60)
set(KAVRO_LONG_TEST_TIMEOUT 600)
function(kavro_long_tests module)
  # No test programs in the fuzz build.
  if(TARGET ${module}_tests)
    set_property(TARGET ${module}_tests APPEND PROPERTY KAVRO_LONG_TESTS ${ARGN})
  endif()
endfunction()

# Unity build (unless KAVRO_UNITY is off): a target's files are compiled
# KAVRO_UNITY_BATCH at a time, so the heavy headers are parsed once per batch.
# File-local helpers therefore need names unique within their folder. GCC's
# warning about a class using a type from the anonymous namespace is meant for
# headers and misfires on the batched sources.
function(kavro_unity target)
  # Not in the fuzz build: a static library's batch brings all its files into
  # a target that needs one of them, and the fuzz build leaves pieces out.
  if(NOT KAVRO_UNITY OR KAVRO_FUZZ)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(kavro_module)
  cmake_parse_arguments(M "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_main\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${M_NAME} STATIC ${lib_sources})
    kavro_unity(${M_NAME})
    set(scope PUBLIC)
  else()
    add_library(${M_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${M_NAME} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${M_NAME} ${scope} ${M_DEPS})
  if(test_sources AND NOT KAVRO_FUZZ)
    add_executable(${M_NAME}_tests ${test_sources})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${M_NAME}_tests PRIVATE
      KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KAVRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    kavro_unity(${M_NAME}_tests)
    gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KAVRO_BINARY_DIR=${CMAKE_BINARY_DIR}"
                 TIMEOUT ${KAVRO_TEST_TIMEOUT})
    # Runs after the discovered tests are added: marks the long ones.
    set(long_script ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}_tests_long.cmake)
    file(GENERATE OUTPUT ${long_script} CONTENT
"set(patterns [==[$<JOIN:$<TARGET_PROPERTY:${M_NAME}_tests,KAVRO_LONG_TESTS>,]==] [==[>]==])
foreach(test IN LISTS ${M_NAME}_tests_TESTS)
  foreach(pattern IN LISTS patterns)
    if(NOT pattern STREQUAL \"\" AND test MATCHES \"\${pattern}\")
      set_tests_properties(\"\${test}\" PROPERTIES LABELS long TIMEOUT ${KAVRO_LONG_TEST_TIMEOUT})
    endif()
  endforeach()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${long_script})
    if(M_NAME IN_LIST KAVRO_JSON_MODULES)
      target_precompile_headers(${M_NAME}_tests PRIVATE
        <gtest/gtest.h> <nlohmann/json.hpp> ${KAVRO_PCH_STD})
    else()
      target_precompile_headers(${M_NAME}_tests PRIVATE <gtest/gtest.h> ${KAVRO_PCH_STD})
    endif()
  endif()
  if(lib_sources AND M_NAME IN_LIST KAVRO_JSON_MODULES)
    target_precompile_headers(${M_NAME} PRIVATE <nlohmann/json.hpp> ${KAVRO_PCH_STD})
  endif()
endfunction()

# A libFuzzer target fuzz_<name> from fuzz/<name>_fuzz.cpp, linked with the given
# libraries; its seed corpus is fuzz/corpus/<name>/. Only with -DKAVRO_FUZZ=ON.
# Call it from the module that owns the code under test. SOURCES names files of
# that module to compile into the target instead of linking the whole module
# (keeps the sanitizer build small).
#
#   kavro_fuzz_target(<name> <libs...> [SOURCES <files...>])
function(kavro_fuzz_target name)
  if(NOT KAVRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzz.cpp ${F_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(fuzz_${name} PRIVATE ${F_UNPARSED_ARGUMENTS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets fuzz_${name})
endfunction()

# A benchmark bench_<name> from bench/<name>_bench.cpp (Google Benchmark), linked
# with the given libraries. Benchmarks are built but never run by the tests.
function(kavro_bench name)
  if(NOT KAVRO_BENCH OR KAVRO_FUZZ)
    return()
  endif()
  add_executable(bench_${name} ${CMAKE_SOURCE_DIR}/bench/${name}_bench.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARGN} benchmark::benchmark_main)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A benchmark that runs the built kavro-desk: it finds the program and the
# sources through KAVRO_BINARY_DIR and KAVRO_SOURCE_DIR, and builds after it.
function(kavro_desk_bench name)
  kavro_bench(${name} ${ARGN})
  if(NOT TARGET bench_${name})
    return()
  endif()
  target_compile_definitions(bench_${name} PRIVATE
    KAVRO_BINARY_DIR="${CMAKE_BINARY_DIR}" KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_dependencies(bench_${name} kavro-desk)
endfunction()

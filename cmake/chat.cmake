# Shared build helpers. Each folder's CMakeLists.txt declares its own targets with plain CMake or
# with the helpers below.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Adds every folder under the given roots that holds a CMakeLists.txt, in path order.
function(chat_add_folders)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(path IN LISTS lists)
      if(path MATCHES "node_modules")
        continue()
      endif()
      get_filename_component(dir ${path} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()

set(CHAT_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "SDL_VIDEODRIVER=dummy"
    "SDL_AUDIODRIVER=dummy"
    "GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX,fakeaudiosink:MAX"
    "CHAT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

if(CHAT_TESTS AND NOT CHAT_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# chat_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [SERIAL])
# A GoogleTest program whose cases are each a ctest test, run with the shared test environment.
# SERIAL runs its cases alone: for tests of real-time media whose pacing a busy machine starves.
function(chat_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # gtest_discover_tests flattens list-valued properties, so an ENVIRONMENT list would keep only
  # its first entry; the environment goes in through env(1) as the program's launcher instead.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${CHAT_TEST_ENV};${T_ENV}")
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # Test names stay the GoogleTest names (parameterised cases by their generated names), never the
  # printed bytes of a parameter, so they are stable from run to run and `ctest -R` can select them.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ${props})
endfunction()

# chat_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program, run by `make bench`.
function(chat_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY CHAT_BENCHES ${name})
endfunction()

# chat_fuzz(NAME SOURCES ... LIBS ...)
# A libFuzzer entry point (LLVMFuzzerTestOneInput). With CHAT_FUZZ it links libFuzzer; otherwise
# it links a small driver that replays the seed corpus fuzz/corpus/NAME, and the replay is a test.
function(chat_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(CHAT_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY CHAT_FUZZERS ${name})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(CHAT_TESTS)
      add_test(NAME fuzz_replay.${name}
               COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
      set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "${CHAT_TEST_ENV}"
                           LABELS fuzz TIMEOUT 600)
    endif()
  endif()
endfunction()

# Helpers shared by every folder's CMakeLists.

# corvinex_warnings(target): our warning policy.
function(corvinex_warnings target)
  target_compile_options(${target} PRIVATE ${CORVINEX_WARNINGS})
endfunction()

# corvinex_test(NAME name LABEL unit|integration|gui|peers SOURCES ... [LIBS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest executable; every test case becomes its own CTest test carrying the label. SERIAL: each runs
# while no other test does, for tests that change what the whole machine shares.
include(GoogleTest)
function(corvinex_test)
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  corvinex_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE corvinex_testsupport ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Compiled in: a list-valued ENVIRONMENT property would be split at its ";" by test discovery.
  target_compile_definitions(${T_NAME} PRIVATE CORVINEX_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${T_SERIAL}
               ENVIRONMENT "CORVINEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

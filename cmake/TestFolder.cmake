# fw_test_folder(<executable> LABEL <label> [LIBS <libs...>] [EXCLUDE <regex>]
#                [DISCOVERY_MODE <mode>] [PROPERTIES <ctest properties...>])
#
# One test executable per test folder: every test_*.cpp of the calling folder (found by
# glob, so a new file needs no edit here) except those matching <regex> is compiled into
# <executable>, linked with <libs> and GoogleTest's main. ctest runs every GoogleTest
# case as a test of its own, under its GoogleTest name (Suite.Case), with the label
# <label> and the further <properties>. One executable per folder instead of one per
# file links once, and every test file takes GoogleTest's header precompiled
# (fw_test_pch) instead of parsing it again.
#
# In a unity build the files of a folder are compiled together, in batches that shift
# whenever a file comes or goes: no two files of a folder may declare the same name at
# file scope (anonymous namespaces included), and no local name may equal another
# file's. What two files share lives in a header of tests/support.
#
# The precompiled header is built once, by the target test_pch (tests/CMakeLists.txt),
# with the same options as the test executables.

function(fw_test_pch target)
  target_precompile_headers(${target} REUSE_FROM test_pch)
endfunction()

function(fw_test_folder exe)
  cmake_parse_arguments(T "" "LABEL;EXCLUDE;DISCOVERY_MODE" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  if(T_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${T_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest_main)
  # The test files themselves; the code under test keeps the build's optimisation.
  target_compile_options(${exe} PRIVATE ${FW_TEST_OPTIONS})
  fw_test_pch(${exe})
  if(NOT T_DISCOVERY_MODE)
    set(T_DISCOVERY_MODE POST_BUILD)
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE ${T_DISCOVERY_MODE} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} ${T_PROPERTIES})
endfunction()

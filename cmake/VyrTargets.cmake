# vyr_library(NAME [PUBLIC_LINKS ...] [PRIVATE_LINKS ...]): a static library from src/*.cpp
# (tests excluded), public headers in include/.
function(vyr_library name)
  cmake_parse_arguments(A "" "" "PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LINKS} PRIVATE ${A_PRIVATE_LINKS})
endfunction()

# vyr_test_build(TARGET): a test program's own sources at -O1 with line tables only: they built
# in half the time, and its running time is in the libraries under test, built as everything else.
function(vyr_test_build target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endfunction()

# vyr_tests(NAME LINKS ... [SOURCES ...] [ENV k=v ...] [LABEL name] [TIMEOUT s]): one GoogleTest
# program from SOURCES, else from the *_test.cpp files under src/, registered with CTest test by
# test under the label, each test given the timeout.
function(vyr_tests name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "LINKS;SOURCES;ENV" ${ARGN})
  set(srcs ${A_SOURCES})
  if(NOT srcs)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*_test.cpp)
  endif()
  add_executable(${name} ${srcs})
  vyr_test_build(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gmock GTest::gtest_main)
  if(VYR_PCH)
    target_precompile_headers(${name} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  set(label "")
  if(A_LABEL)
    set(label LABELS ${A_LABEL})
  endif()
  if(A_TIMEOUT)
    list(APPEND label TIMEOUT ${A_TIMEOUT})
  endif()
  vyr_discover_tests(${name} ENV ${A_ENV} PROPERTIES ${label})
endfunction()

# vyr_discover_tests(PROGRAM [ENV k=v...] [PREFIX p] [PROPERTIES name value...]): the program's
# GoogleTest cases as CTest tests, run in the build folder with VYR_SOURCE_DIR, VYR_BINARY_DIR and
# every ENV entry set. gtest_discover_tests flattens its PROPERTIES into one list, so a single
# ENVIRONMENT holding "a=1;b=2" would keep only a=1; each entry gets an ENVIRONMENT of its own,
# which CTest appends.
function(vyr_discover_tests program)
  cmake_parse_arguments(A "" "PREFIX" "ENV;PROPERTIES" ${ARGN})
  set(props "")
  foreach(entry VYR_SOURCE_DIR=${CMAKE_SOURCE_DIR} VYR_BINARY_DIR=${CMAKE_BINARY_DIR} ${A_ENV})
    list(APPEND props ENVIRONMENT ${entry})
  endforeach()
  gtest_discover_tests(${program}
    TEST_PREFIX "${A_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props} ${A_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

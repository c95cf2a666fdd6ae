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

# vyr_tests(NAME LINKS ... [SOURCES ...] [ENV k=v ...] [LABEL name]): one GoogleTest program from
# SOURCES, else from the *_test.cpp files under src/, registered with CTest test by test under
# the label.
function(vyr_tests name)
  cmake_parse_arguments(A "" "LABEL" "LINKS;SOURCES;ENV" ${ARGN})
  set(srcs ${A_SOURCES})
  if(NOT srcs)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*_test.cpp)
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gmock GTest::gtest_main)
  # The discovered tests get their properties as one flat list of names and values: LABELS
  # comes first and holds one label, so that it pairs up whatever ENVIRONMENT holds.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${A_LABEL}"
               ENVIRONMENT "VYR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VYR_BINARY_DIR=${CMAKE_BINARY_DIR};${A_ENV}"
    DISCOVERY_TIMEOUT 60)
endfunction()

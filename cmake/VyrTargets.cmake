# vyr_library(NAME DIR LINKS...): a static library from DIR/src/*.cpp (tests excluded), headers in DIR/include.
function(vyr_library name)
  cmake_parse_arguments(A "" "" "PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$|/fuzz/|/sim/")
  if(NOT srcs)
    # nothing built yet: headers only
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LINKS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LINKS} PRIVATE ${A_PRIVATE_LINKS})
endfunction()

# vyr_tests(NAME LINKS... [ENV k=v...] [GLOB pattern]): one GoogleTest program from the
# *_test.cpp files beside the code, registered with CTest test by test.
function(vyr_tests name)
  cmake_parse_arguments(A "" "GLOB" "LINKS;ENV;SOURCES" ${ARGN})
  if(NOT A_GLOB)
    set(A_GLOB src/*_test.cpp)
  endif()
  set(srcs ${A_SOURCES})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_GLOB})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gmock GTest::gtest_main)
  vyr_discover_tests(${name} ENV ${A_ENV})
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

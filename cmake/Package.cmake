# ombrix_package(NAME SOURCES... DEPS...) makes the static library ombrix_NAME from the
# sources in src/NAME, with headers found as "NAME/header.h".
function(ombrix_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ombrix_${name} STATIC ${ARG_SOURCES})
  target_include_directories(ombrix_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ombrix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# ombrix_test(NAME SOURCES... DEPS... [LABELS ...]) makes one GoogleTest binary and registers
# its cases with CTest. The binary lists its cases when ctest runs, not when it is built, so a
# build runs no test binary.
function(ombrix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock ombrix_testmain)
  if(ARG_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60
                         DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

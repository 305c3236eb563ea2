# Precompiled headers. GCC takes one per translation unit, and only when the unit is compiled
# with the options and macros the header was built with, so each kind below is built once, in a
# target of its own, and the targets assigned to it reuse that file. -Winvalid-pch turns a header
# that cannot be used (the options drifted apart) into a warning, an error under OMBRIX_WERROR,
# instead of a quietly slower build. -DOMBRIX_PCH=OFF builds without them.
#
# A header costs every unit that loads it a few seconds (more for the bigger kinds) and saves
# the parsing of what it holds, so a target gets the smallest kind that covers what its units
# include: Asio and Beast take 8 to 10 seconds to parse, nlohmann/json 6, GoogleTest 4.

set(OMBRIX_PCH_STD <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <utility> <variant> <vector>)
set(OMBRIX_PCH_JSON <fmt/format.h> <nlohmann/json.hpp>)
set(OMBRIX_PCH_NET <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp>
    <boost/beast/http.hpp>)
set(OMBRIX_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)

# Targets by kind; a target not listed gets the test kind when it links GoogleTest, else none.
# A target is listed when most of its units include what the kind holds: one whose units mostly
# do without it would pay the loading on every unit and save the parsing on a few.
set(OMBRIX_PCH_TARGETS_net ombrix_core ombrix_testsupport core_transport_bench longpoll_bench)
# ombrix_apps stays without one: with it GCC 12 reports a string copy out of bounds in
# apps/verify.cpp that is not there (-Warray-bounds, a false positive gone in GCC 13).
set(OMBRIX_PCH_TARGETS_json ombrix_api ombrix_corecfg ombrix_geodata engine_fake_child json_bench
    routing_bench)
set(OMBRIX_PCH_TARGETS_nettest core_descriptors_test core_dns_client_test core_h2_session_test
    core_http_header_test core_interop_test core_shadowsocks_test core_socks_udp_test
    core_tls_test core_trojan_test core_vmess_test core_ws_test)

# ombrix_pch_kind(KIND HEADERS... DEPS...) makes the target ombrix_pch_KIND that builds the
# precompiled header of KIND from HEADERS, with the usage requirements of DEPS. Every kind and
# every target that uses one is compiled with -pthread: the headers test _REENTRANT.
function(ombrix_pch_kind kind)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(stub ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Builds the ${kind} precompiled header.\n")
  add_library(ombrix_pch_${kind} OBJECT ${stub})
  target_link_libraries(ombrix_pch_${kind} PRIVATE ${ARG_DEPS})
  target_compile_options(ombrix_pch_${kind} PRIVATE -pthread)
  target_precompile_headers(ombrix_pch_${kind} PRIVATE ${ARG_HEADERS})
endfunction()

# ombrix_use_pch(KIND TARGET) has TARGET reuse the precompiled header of KIND.
function(ombrix_use_pch kind target)
  target_precompile_headers(${target} REUSE_FROM ombrix_pch_${kind})
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

function(ombrix_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ombrix_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# ombrix_precompile_headers() gives every target of the build its kind; call it once, after
# every package, program, test and benchmark is defined.
function(ombrix_precompile_headers)
  if(NOT OMBRIX_PCH OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  find_package(Boost 1.81 REQUIRED)
  find_package(OpenSSL REQUIRED)
  ombrix_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(used "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set(kind "")
    foreach(candidate net json nettest)
      if(target IN_LIST OMBRIX_PCH_TARGETS_${candidate})
        set(kind ${candidate})
      endif()
    endforeach()
    if(NOT kind)
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(libs MATCHES "GTest::")
        set(kind test)
      endif()
    endif()
    if(kind)
      list(APPEND used ${kind})
      set(users_${kind} ${users_${kind}} ${target})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES used)
  foreach(kind IN LISTS used)
    if(kind STREQUAL "json")
      ombrix_pch_kind(json HEADERS ${OMBRIX_PCH_STD} ${OMBRIX_PCH_JSON} DEPS ombrix_base)
    elseif(kind STREQUAL "net")
      ombrix_pch_kind(net HEADERS ${OMBRIX_PCH_STD} ${OMBRIX_PCH_JSON} ${OMBRIX_PCH_NET}
                      DEPS ombrix_base Boost::headers OpenSSL::SSL)
    elseif(kind STREQUAL "test")
      ombrix_pch_kind(test HEADERS ${OMBRIX_PCH_STD} ${OMBRIX_PCH_JSON} ${OMBRIX_PCH_TEST}
                      DEPS ombrix_base GTest::gmock GTest::gtest)
    elseif(kind STREQUAL "nettest")
      ombrix_pch_kind(nettest HEADERS ${OMBRIX_PCH_STD} ${OMBRIX_PCH_JSON} ${OMBRIX_PCH_NET}
                      ${OMBRIX_PCH_TEST} DEPS ombrix_base Boost::headers OpenSSL::SSL
                      GTest::gmock GTest::gtest)
    endif()
    foreach(target IN LISTS users_${kind})
      ombrix_use_pch(${kind} ${target})
    endforeach()
  endforeach()
endfunction()

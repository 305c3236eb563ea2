# Links through mold when it is installed and works with this compiler, else through lld, else
# through the compiler's default linker (GNU ld): the build links about eighty programs, and
# GNU ld spends most of a sanitizer build's closing minutes on them. -DOMBRIX_LINKER=bfd (or
# gold, lld, mold) names one instead.
set(OMBRIX_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: mold, else lld, else the default)")

include(CheckCXXSourceCompiles)

# ombrix_linker_works(NAME VAR): whether a program, with the sanitizers when they are on, links
# with -fuse-ld=NAME.
function(ombrix_linker_works name var)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=${name})
  if(OMBRIX_SANITIZE)
    set(CMAKE_REQUIRED_FLAGS -fsanitize=address,undefined)
    list(APPEND CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address,undefined)
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#include <string>\nint main(int c, char**) { return int(std::to_string(c).size()); }"
                            ${var})
endfunction()

if(OMBRIX_LINKER)
  ombrix_linker_works(${OMBRIX_LINKER} OMBRIX_LINKER_${OMBRIX_LINKER}_WORKS)
  if(NOT OMBRIX_LINKER_${OMBRIX_LINKER}_WORKS)
    message(FATAL_ERROR "OMBRIX_LINKER=${OMBRIX_LINKER}: a program does not link with -fuse-ld=${OMBRIX_LINKER}")
  endif()
  set(ombrix_linker ${OMBRIX_LINKER})
else()
  foreach(candidate mold lld)
    ombrix_linker_works(${candidate} OMBRIX_LINKER_${candidate}_WORKS)
    if(OMBRIX_LINKER_${candidate}_WORKS)
      set(ombrix_linker ${candidate})
      break()
    endif()
  endforeach()
endif()

if(ombrix_linker)
  add_link_options(-fuse-ld=${ombrix_linker})
  message(STATUS "Linker: ${ombrix_linker}")
else()
  message(STATUS "Linker: the compiler's default")
endif()

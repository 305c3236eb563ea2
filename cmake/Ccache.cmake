# A build that compiles through ccache (-DCMAKE_CXX_COMPILER_LAUNCHER=ccache, as the tools/
# scripts pass when it is installed) gets the settings that let it cache units built with a
# precompiled header: the header's own compile and every unit that loads it. GCC records the
# header it loaded in the preprocessed text only under -fpch-preprocess, and ccache accepts the
# header's fresh timestamps and the macros it cannot see only with these sloppiness settings.
foreach(lang C CXX)
  list(GET CMAKE_${lang}_COMPILER_LAUNCHER -1 launcher)
  get_filename_component(launcher_name "${launcher}" NAME)
  if(OMBRIX_PCH AND launcher_name STREQUAL "ccache"
     AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "SLOPPINESS")
    find_program(OMBRIX_ENV env REQUIRED)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${OMBRIX_ENV}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
    if(CMAKE_${lang}_COMPILER_ID STREQUAL "GNU")
      add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-fpch-preprocess>)
    endif()
  endif()
endforeach()

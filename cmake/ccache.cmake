# Every preset compiles through ccache where it is installed. CI builds a fresh clone in another
# folder of the machine that just built the work, so the cache is keyed on paths relative to the
# source root and not on the build folder; the precompiled headers need the sloppiness ccache
# documents for them. The objects are the compiler's own either way: a cold cache builds the same
# tree, only slower.
find_program(TELLUNE_CCACHE ccache)
if(TELLUNE_CCACHE)
  set(launcher
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${TELLUNE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

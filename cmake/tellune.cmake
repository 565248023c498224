# Shared build rules: warnings, sanitizers, the generated build settings, and helpers that
# collect a layer's sources so each layer stays one library target.

if(TELLUNE_SANITIZE)
  # No vptr check: libstdc++'s inline shared_ptr code, which WebKit's JavaScript engine also
  # uses, resolves to our instrumented copy and is then checked against objects whose type
  # information that library hides, which reports a fault where there is none.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every check of undefined behaviour stays, but ends at a trap instead of calling the
  # sanitizer's reporter with a record of the place and the types. Those records, one per check
  # of every instantiated template, were instrumented by the address sanitizer as globals of
  # their own: 150 MB of data per test program, which the leak check read at every exit, and the
  # calls that handed them over were a quarter of the code. The programs name the trap's place
  # through the address sanitizer, with the options every program links in
  # (TELLUNE_SANITIZER_DEFAULTS).
  add_compile_options(-fsanitize-undefined-trap-on-error)
  set(TELLUNE_SANITIZER_DEFAULTS ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  # The tests start these programs hundreds of times. A position-independent executable this
  # instrumented carries millions of relative relocations that the loader applies at every
  # start, and unused libraries (WebKit, GTK) cost their own relocation too; both together
  # made each start take seconds.
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -no-pie -Wl,--as-needed")
endif()

# The layers' archives only point at their objects (GNU ar's thin archives), instead of holding
# a second copy of every object: 1.5 GB less per build folder under the sanitizers.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# A static library's objects need only the headers of the libraries below it, never their
# archives: without this, each library's archive waited for those below it.
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)

# lld links the programs (every test program carries WebKitGTK and the sanitizers) in a small
# part of the time and memory of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TELLUNE_HAVE_LLD)
if(TELLUNE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # Every test program carries the whole application and its debug information, 600 MB each
  # under the sanitizers; compressed, a build folder takes a fraction of the disk. Debuggers and
  # the sanitizers' symbolizer read compressed sections.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# The library headers nearly every file of the tree reads, parsed once per target instead of
# once per unit. Only headers of the standard library and Boost: the project's own headers stay
# out, so that a file still has to include what it uses from them.
set(TELLUNE_PRECOMPILED_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/describe.hpp> <boost/json.hpp>)

# Build-time settings. The program-data folder is fixed here, never read from the
# environment, so that a launcher cannot hide an organisation's managed configuration.
set(TELLUNE_PROGRAM_DATA_DIR "/etc/xdg/com.brisca.tellune" CACHE PATH "Machine-wide program-data folder")
set(TELLUNE_DEFAULT_SERVER "https://app.morvik.io/" CACHE STRING "The hosted server opened when none is saved")
set(TELLUNE_UPDATE_ENDPOINT "https://brisca.app/desktop/latest.json" CACHE STRING "The update feed")
set(TELLUNE_MAKER_SITE "brisca.app" CACHE STRING "The maker's web site, as the update notice names it")
set(TELLUNE_DOCKER_SITE "https://www.docker.com" CACHE STRING "Docker's public web site")
# Where the private coding runtime comes from. The archive suffix names this host's Node.js
# build. A download that does not match the archive's SHA-256 digest is never unpacked; the
# digests the distribution publishes for the pinned release are in the code, and a digest given
# here takes their place (for an archive whose digest the code does not know).
set(TELLUNE_NODE_DIST_URL "https://nodejs.org" CACHE STRING "The Node.js distribution site")
set(TELLUNE_NODE_ARCHIVE_SUFFIX "linux-x64.tar.xz" CACHE STRING "The Node.js archive of this host")
set(TELLUNE_NODE_ARCHIVE_SHA256 "" CACHE STRING "SHA-256 of the Node.js archive; empty takes the published one")
set(TELLUNE_NPM_REGISTRY "https://registry.npmjs.org/" CACHE STRING "The npm registry of the coding tools")
# The container runtime's installer: the Debian package of the container desktop, the name it
# is kept under in the data folder, and the SHA-256 digest it must have before it is installed.
set(TELLUNE_RUNTIME_INSTALLER_URL "https://desktop.docker.com/linux/main/amd64/244584/docker-desktop-amd64.deb" CACHE STRING "The container runtime's installer")
set(TELLUNE_RUNTIME_INSTALLER_FILE "docker-desktop-4.97.0-amd64.deb" CACHE STRING "The name the installer is kept under")
set(TELLUNE_RUNTIME_INSTALLER_SHA256 "" CACHE STRING "The pinned SHA-256 digest of the installer")
# The root below which the fixed install folders of other programs (the container tool, its
# plug-ins, the container desktop's user service) are sought: "" is the computer's own root.
# Test builds root them in the build tree, so that what this machine happens to have
# installed does not decide what a test sees; a test hands the program its tools on PATH.
if(TELLUNE_TEST_BUILD)
  set(host_root_default "${CMAKE_BINARY_DIR}/host-root")
else()
  set(host_root_default "")
endif()
set(TELLUNE_HOST_ROOT "${host_root_default}" CACHE PATH "Root of the fixed install folders of other programs")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/tellune/build_config.hpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/host_root.hpp.in
               ${CMAKE_BINARY_DIR}/generated/tellune/host_root.hpp @ONLY)

if(TELLUNE_FUZZ)
  # libFuzzer is guided only by clang's own coverage (edges and comparisons), so every object a
  # fuzz target links is compiled by clang and instrumented; the targets themselves link the
  # fuzzer's runtime (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "The fuzz preset needs clang 16 or newer (clang-16, libclang-rt-16-dev)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options("SHELL:$<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_CURRENT_LIST_DIR}/clang_concepts.hpp>")
  endif()
endif()

# Only the project's own targets get these; headers of other libraries come in as system
# headers and stay quiet.
function(tellune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12's known false positives, each a fault of that compiler's checks and not of the code;
  # other compilers keep every check:
  # - a coroutine whose promise has its own operator new and delete (as every Boost.Asio
  #   awaitable does) has the frame's matching class delete taken for a mismatched one
  #   (-Wmismatched-new-delete, GCC bug 109224);
  # - optimising, libstdc++'s string copies into the small-string buffer are taken to run past
  #   it, since the compiler cannot see that only short strings go there (-Warray-bounds,
  #   -Wstringop-overflow and -Wstringop-overread, GCC bug 109299);
  # - optimising, an engaged std::optional's payload is taken to be maybe uninitialised where it
  #   is copied (-Wmaybe-uninitialized, GCC bug 80635).
  # The last two never fire unoptimised, so the debug build keeps those checks whole.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-maybe-uninitialized>")
  endif()
  if(TELLUNE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sources of a layer: every .cpp below DIR, less the files of other operating systems.
function(tellune_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER found EXCLUDE REGEX "_(win|mac)\\.(cpp|c)$")
  # An executable's entry is never part of a library.
  list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The files of a target, compiled SIZE to a unit: most of the time of each file goes to the code
# of the same templates (Boost.Asio's coroutines, Boost.JSON, the test framework) that every file
# instantiates again, and a unit makes that code once for all its files. The units name their
# files relative to the source root, as the compiler is handed every other path, so a clone
# elsewhere hits the same cache. A file listed in ALONE (relative to BASE) compiles on its own:
# its private names clash with another file's in one unit. OUT names the files to compile.
# GCC takes a type from an anonymous namespace in a file that a unit includes for one from a
# header, shared between files, and warns of every template it reaches (-Wsubobject-linkage);
# a unit is one file, so the warning is off for a target of units.
function(tellune_units out target size base alone)
  set(units "")
  set(unit "")
  set(count 0)
  set(index 0)
  foreach(source ${ARGN})
    file(RELATIVE_PATH from_base ${base} ${source})
    if(from_base IN_LIST alone)
      list(APPEND units ${source})
      continue()
    endif()
    file(RELATIVE_PATH from_root ${CMAKE_SOURCE_DIR} ${source})
    string(APPEND unit "#include \"${from_root}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      tellune_write_unit(file ${target} ${index} "${unit}")
      list(APPEND units ${file})
      math(EXPR index "${index} + 1")
      set(unit "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    tellune_write_unit(file ${target} ${index} "${unit}")
    list(APPEND units ${file})
  endif()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# The options of a target whose files compile in units (tellune_units).
function(tellune_unit_options target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Writes unit INDEX of TARGET, rewritten only when its list changes (so nothing recompiles after
# a configure that changed nothing), and names it in OUT.
function(tellune_write_unit out target index content)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/units/${target}_${index}.cpp)
  file(CONFIGURE OUTPUT ${path} CONTENT "${content}")
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# A library target for one layer of the tree, linked to DEPS. A layer that has no sources yet
# is an interface target, so the layering can stand before the code does. With UNIT_SIZE, its
# files compile that many to a unit (tellune_units), but those in ALONE (relative to DIR).
# PRECOMPILED parses the common library headers once for the target: that pays only for a
# target of many units, since making the precompiled header takes as long as a few of them.
function(tellune_layer name dir)
  cmake_parse_arguments(arg "PRECOMPILED" "UNIT_SIZE" "DEPS;ALONE" ${ARGN})
  tellune_sources(srcs ${dir})
  if(srcs AND arg_UNIT_SIZE)
    tellune_units(srcs ${name} ${arg_UNIT_SIZE} ${dir} "${arg_ALONE}" ${srcs})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    if(arg_UNIT_SIZE)
      tellune_unit_options(${name})
    endif()
    set(scope PUBLIC)
    tellune_warnings(${name})
    if(arg_PRECOMPILED)
      target_precompile_headers(${name} PRIVATE ${TELLUNE_PRECOMPILED_HEADERS})
    endif()
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} ${arg_DEPS})
endfunction()

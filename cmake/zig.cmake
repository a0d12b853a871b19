# Building with zig's C++ toolchain (clang, the glibc version named in the
# target, libc++ linked statically) through the wrappers in scripts/zig: the
# release wheels then load on every glibc from that version on.
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake -DVORNAK_ZIG_TARGET=aarch64-linux-gnu.2.17
# Programs for another processor run under qemu (CMAKE_CROSSCOMPILING_EMULATOR)
# with that processor's glibc taken from QEMU_LD_PREFIX.

set(VORNAK_ZIG_TARGET "x86_64-linux-gnu.2.17" CACHE STRING "zig's target: processor-linux-gnu.glibc version")
# try_compile projects read this file anew; the target travels with them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNAK_ZIG_TARGET)

# Only another processor makes it a cross build, in which FindPython would not
# ask the interpreter for its headers.
string(REGEX MATCH "^[^-]+" vornak_zig_processor "${VORNAK_ZIG_TARGET}")
if(NOT vornak_zig_processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${vornak_zig_processor})
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${vornak_zig_processor}-static -cpu max)
endif()

set(vornak_zig_tools ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig)
set(CMAKE_CXX_COMPILER ${vornak_zig_tools}/c++)
set(CMAKE_CXX_COMPILER_TARGET ${VORNAK_ZIG_TARGET})
# The archivers that index LLVM bitcode, which link-time optimisation puts
# into the static library.
set(CMAKE_AR ${vornak_zig_tools}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${vornak_zig_tools}/ranlib CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_AR ${vornak_zig_tools}/ar CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_RANLIB ${vornak_zig_tools}/ranlib CACHE FILEPATH "")

# zig's linker binds every symbol at load by default; the module must bind
# lazily, so that another interpreter version, which lacks some of the symbols
# it calls, can still load it and hear the module refuse it.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-z,lazy")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-z,lazy")

# Found through /usr/include, nlohmann-json would bring the build machine's
# newer glibc headers along: its headers and CMake package come from a copy in
# a folder of their own.
set(vornak_json_copy ${CMAKE_BINARY_DIR}/zig-nlohmann-json)
if(NOT EXISTS ${vornak_json_copy}/share/cmake/nlohmann_json)
  foreach(prefix /usr /usr/local)
    if(EXISTS ${prefix}/include/nlohmann/json.hpp AND EXISTS ${prefix}/share/cmake/nlohmann_json)
      file(COPY ${prefix}/include/nlohmann DESTINATION ${vornak_json_copy}/include)
      file(COPY ${prefix}/share/cmake/nlohmann_json DESTINATION ${vornak_json_copy}/share/cmake)
      break()
    endif()
  endforeach()
endif()
if(EXISTS ${vornak_json_copy}/share/cmake/nlohmann_json)
  set(nlohmann_json_DIR ${vornak_json_copy}/share/cmake/nlohmann_json CACHE PATH "")
endif()

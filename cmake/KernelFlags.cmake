# Instruction-set flags for the processor-specific SHA-256 kernels, per source
# file only: the library as a whole must still load and run on processors
# without these extensions, which the run-time dispatcher then avoids. On other
# processors these files compile to nothing.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/sha256/sha256_shani.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/sha256/sha256_shani_x2.cpp
    PROPERTIES COMPILE_OPTIONS "-msha;-mssse3;-msse4.1")
endif()

# Which processor-specific kernels to compile: "all", or a list of kernel names
# (the portable kernel is always built). Lets one machine show how the library
# runs on processors with fewer extensions.
set(VORNAK_KERNELS "all" CACHE STRING "SHA-256 kernels to build: all, or a list such as armv8;armv8_x2")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  foreach(kernel armv8 armv8_x2)
    if("all" IN_LIST VORNAK_KERNELS OR kernel IN_LIST VORNAK_KERNELS)
      string(TOUPPER "VORNAK_KERNEL_${kernel}" selected)
      target_compile_definitions(vornak_hashing PRIVATE ${selected})
    endif()
  endforeach()
  set_source_files_properties(
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/sha256/sha256_armv8.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/sha256/sha256_armv8_x2.cpp
    PROPERTIES COMPILE_OPTIONS "-march=armv8-a+crypto")
endif()

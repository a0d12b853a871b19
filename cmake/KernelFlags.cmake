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

# Instruction-set flags for the processor-specific SHA-256 kernels, per source
# file only: the library as a whole must still load and run on processors
# without these extensions, which the run-time dispatcher then avoids.

set(VORNAK_SHANI_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/core/sha256_shani.cpp)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${VORNAK_SHANI_SOURCE}
    PROPERTIES COMPILE_OPTIONS "-msha;-mssse3;-msse4.1")
endif()

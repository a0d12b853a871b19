# The processor-specific SHA-256 kernels: which are built, and the
# instruction-set flags of each, per source file only. The library as a whole
# must still load and run on processors without these extensions, which the
# run-time dispatcher then avoids.
#
# VORNAK_KERNELS lists the kernels to build ("all": every kernel for the target
# processor), so that a benchmark can build the module as it would run on a
# smaller processor class, e.g. "avx2;avx2_x8;avx512_x16" (AVX-512, no SHA
# extensions) or "avx2;avx2_x8" (AVX2 only). The portable kernel and the
# one-lane "single" multi-message kernel are always built. Each kernel built
# defines VORNAK_KERNEL_<NAME> for the dispatcher.
#
# Input: VORNAK_CORE_SOURCES. Output: VORNAK_CORE_SOURCES without the kernels
# left out, and VORNAK_KERNEL_DEFINITIONS.

set(VORNAK_KERNELS "all" CACHE STRING "Processor-specific SHA-256 kernels to build (semicolon list, or all)")

set(vornak_kernel_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/core)

# name, source file, flags (comma-separated).
set(vornak_x86_kernels
    "shani|sha256/sha256_shani.cpp|-msha,-mssse3,-msse4.1"
    "shani_x2|sha256/sha256_shani_x2.cpp|-msha,-mssse3,-msse4.1"
    "avx2|sha256/sha256_avx2.cpp|-mavx2,-mbmi,-mbmi2"
    "avx2_x8|sha256/sha256_avx2_x8.cpp|-mavx2"
    "avx512_x16|sha256/sha256_avx512_x16.cpp|-mavx512f,-mavx512bw")

set(vornak_arm_kernels
    "armv8|sha256/sha256_armv8.cpp|-march=armv8-a+crypto"
    "armv8_x2|sha256/sha256_armv8_x2.cpp|-march=armv8-a+crypto")

# The gear scan kernels of the chunker's content-cut search.
list(APPEND vornak_x86_kernels
     "gear_avx2|chunking/gear/gear_scan_avx2.cpp|-mavx2"
     "gear_avx512|chunking/gear/gear_scan_avx512.cpp|-mavx512f"
     "gear_avx512vbmi|chunking/gear/gear_scan_avx512vbmi.cpp|-mavx512f,-mavx512bw,-mavx512vbmi")
list(APPEND vornak_arm_kernels "gear_neon|chunking/gear/gear_scan_neon.cpp|-march=armv8-a")

set(vornak_known_kernels ${vornak_x86_kernels} ${vornak_arm_kernels})
set(vornak_target_kernels "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(vornak_target_kernels ${vornak_x86_kernels})
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(vornak_target_kernels ${vornak_arm_kernels})
endif()

set(vornak_target_names "")
foreach(entry ${vornak_target_kernels})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(APPEND vornak_target_names ${name})
endforeach()

if(VORNAK_KERNELS STREQUAL "all")
  set(vornak_selected ${vornak_target_names})
else()
  set(vornak_selected ${VORNAK_KERNELS})
  foreach(name ${vornak_selected})
    if(NOT name IN_LIST vornak_target_names)
      message(FATAL_ERROR "VORNAK_KERNELS: no kernel '${name}' for ${CMAKE_SYSTEM_PROCESSOR} "
                          "(known here: ${vornak_target_names})")
    endif()
  endforeach()
endif()
message(STATUS "SHA-256 kernels: portable ${vornak_selected}")

set(VORNAK_KERNEL_DEFINITIONS "")
foreach(entry ${vornak_known_kernels})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 source)
  list(GET fields 2 flags)
  get_filename_component(source ${vornak_kernel_dir}/${source} ABSOLUTE)
  if(name IN_LIST vornak_selected)
    string(REPLACE "," ";" flags "${flags}")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${flags}")
    string(TOUPPER ${name} upper)
    list(APPEND VORNAK_KERNEL_DEFINITIONS VORNAK_KERNEL_${upper})
  else()
    list(REMOVE_ITEM VORNAK_CORE_SOURCES ${source})
  endif()
endforeach()

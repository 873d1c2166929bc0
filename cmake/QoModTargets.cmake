# Build settings shared by every target of the project, carried by the
# interface target qomod_flags instead of global flags.
add_library(qomod_flags INTERFACE)
target_compile_features(qomod_flags INTERFACE cxx_std_17)
target_compile_options(qomod_flags INTERFACE
  -Wall -Wextra
  # No fused multiply-add contraction: results must not depend on the
  # instruction set (x86-64 and aarch64 give the same bytes).
  -ffp-contract=off)
if(QOMOD_HOST_FAULTS)
  target_compile_definitions(qomod_flags INTERFACE QOMOD_HOST_FAULTS=1)
endif()

if(QOMOD_SANITIZE)
  string(REPLACE "," ";" _qomod_san_list "${QOMOD_SANITIZE}")
  set(_qomod_san_flags "")
  foreach(_s IN LISTS _qomod_san_list)
    list(APPEND _qomod_san_flags "-fsanitize=${_s}")
  endforeach()
  target_compile_options(qomod_flags INTERFACE ${_qomod_san_flags} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qomod_flags INTERFACE ${_qomod_san_flags})
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QOMOD_ARCH_X86_64 ON)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QOMOD_ARCH_AARCH64 ON)
endif()

set(QOMOD_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/platform/include)

# qomod_add_area(<name> SOURCES ... [LIBS ...] [ISA sse2|avx2|neon])
# One folder of the library's own code as an OBJECT library qomod_<name>.
# Every area ends up in libQoMod.so and in the static qomod_core used by tests.
# ISA areas get their instruction-set flags (x86-64) and are skipped on other
# architectures.
function(qomod_add_area name)
  cmake_parse_arguments(A "" "ISA" "SOURCES;LIBS" ${ARGN})
  if(A_ISA)
    if(A_ISA MATCHES "^(sse2|sse41|avx2)$" AND NOT QOMOD_ARCH_X86_64)
      return()
    endif()
    if(A_ISA STREQUAL "neon" AND NOT QOMOD_ARCH_AARCH64)
      return()
    endif()
  endif()
  add_library(qomod_${name} OBJECT ${A_SOURCES})
  target_include_directories(qomod_${name} PUBLIC ${QOMOD_INCLUDE_DIRS})
  target_link_libraries(qomod_${name} PUBLIC qomod_flags ${A_LIBS})
  set_target_properties(qomod_${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(A_ISA STREQUAL "sse2")
    target_compile_options(qomod_${name} PRIVATE -msse2)
  elseif(A_ISA STREQUAL "sse41")
    target_compile_options(qomod_${name} PRIVATE -msse4.1)
  elseif(A_ISA STREQUAL "avx2")
    target_compile_options(qomod_${name} PRIVATE -mavx2)
  endif()
  set_property(GLOBAL APPEND PROPERTY QOMOD_AREAS qomod_${name})
endfunction()

# qomod_add_platform_library(<name> SHARED|STATIC SOURCES ... [LIBS ...])
# A piece of the host platform, apart from the library's own code.
function(qomod_add_platform_library name kind)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} ${kind} ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${QOMOD_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC qomod_flags ${P_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

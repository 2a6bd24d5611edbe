# Build rules shared by every directory.
#
# One source tree, two builds:
#   target (VELMO_TARGET): freestanding ARM objects for the boot image;
#   host: the same logic built natively, with GoogleTest and sanitizers.
#
# velmo_library(NAME ARCH <armv4|armv7-a> [OPT <flag>] SOURCES ... [TARGET_SOURCES ...]
#               [HOST_SOURCES ...])
#   Target build: an OBJECT library compiled for ARM state and the given architecture,
#   freestanding, position independent (all symbols hidden, so data is reached
#   relative to the program counter and no GOT entry exists).
#   OPT is the target optimisation (default -Os: code that runs once stays small; the
#   decoder's hot loops ask for more).
#   Host build: a STATIC library of SOURCES and HOST_SOURCES.
#   The directory of the caller is on the include path of users of the library.
#
# velmo_host_test(NAME SOURCES ... [LIBS ...])
#   Host build only: a GoogleTest executable registered with CTest.
#
# velmo_bare_program(NAME LINKER_SCRIPT <file> [BINARY <file name>] SOURCES ...
#                    [LINK_OPTIONS ...])
#   Target build: a program without C library or start files, linked by the given script
#   into NAME.elf, and its raw image (BINARY, default NAME.bin) beside it: what QEMU or
#   mkimage takes.

set(VELMO_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(VELMO_ROOT ${VELMO_ROOT} ABSOLUTE)

set(VELMO_TARGET_FLAGS
  -marm -mfloat-abi=soft -ffreestanding -nostdlib -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-use-cxa-atexit -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common
  -ffunction-sections -fdata-sections -fPIE -fvisibility=hidden
  -include ${VELMO_ROOT}/lib/support/hidden_symbols.h
  -fno-tree-loop-distribute-patterns -Wall -Wextra)

function(velmo_library name)
  cmake_parse_arguments(L "" "ARCH;OPT" "SOURCES;TARGET_SOURCES;HOST_SOURCES" ${ARGN})
  if(NOT L_ARCH)
    set(L_ARCH armv4)
  endif()
  if(NOT L_OPT)
    set(L_OPT -Os)
  endif()
  if(NOT L_SOURCES AND NOT L_TARGET_SOURCES AND NOT L_HOST_SOURCES)
    return()
  endif()
  if(VELMO_TARGET)
    if(NOT L_SOURCES AND NOT L_TARGET_SOURCES)
      return()
    endif()
    add_library(${name} OBJECT ${L_SOURCES} ${L_TARGET_SOURCES})
    target_compile_options(${name} PRIVATE -march=${L_ARCH}
      $<$<COMPILE_LANGUAGE:CXX,C>:${VELMO_TARGET_FLAGS} ${L_OPT}>
      $<$<COMPILE_LANGUAGE:ASM>:-marm -march=${L_ARCH}>)
    target_compile_definitions(${name} PUBLIC VELMO_TARGET=1)
  else()
    if(NOT L_SOURCES AND NOT L_HOST_SOURCES)
      return()
    endif()
    add_library(${name} STATIC ${L_SOURCES} ${L_HOST_SOURCES})
    target_compile_options(${name} PRIVATE -Wall -Wextra)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(velmo_host_test name)
  if(VELMO_TARGET)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMO_ROOT=${VELMO_ROOT};VELMO_HOST_BUILD=${CMAKE_BINARY_DIR}")
endfunction()

function(velmo_bare_program name)
  cmake_parse_arguments(P "" "LINKER_SCRIPT;BINARY" "SOURCES;LINK_OPTIONS" ${ARGN})
  if(NOT P_BINARY)
    set(P_BINARY ${name}.bin)
  endif()
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${P_LINKER_SCRIPT})
  target_link_options(${name} PRIVATE -nostdlib -nostartfiles -Wl,-T,${P_LINKER_SCRIPT}
    -Wl,--no-warn-rwx-segments ${P_LINK_OPTIONS})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}>
            ${CMAKE_CURRENT_BINARY_DIR}/${P_BINARY}
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${P_BINARY})
endfunction()

# Adds every subdirectory of DIR that has a CMakeLists.txt, so that each topic owns its
# own build file.
function(velmo_add_subdirs dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

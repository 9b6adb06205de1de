# The fuzz targets, built with the rest by a sub-build of their own (clang
# and sanitizers for them only); the suite runs each for a bounded time. A
# longer run, built incrementally first: fuzz/run-fuzz NAME SECONDS
find_program(HOLVIK_CLANGXX NAMES clang++)
set(HOLVIK_FUZZ_JOBS 3 CACHE STRING "Parallel compile jobs of the fuzz sub-build")
if(NOT HOLVIK_CLANGXX)
  message(WARNING "clang++ not found: the fuzz targets are neither built nor run")
  return()
endif()
include(ExternalProject)
set(HOLVIK_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(holvik_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${HOLVIK_FUZZ_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${HOLVIK_CLANGXX}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${HOLVIK_FUZZ_DIR} --parallel ${HOLVIK_FUZZ_JOBS}
  # Ninja in the sub-build decides what is out of date.
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

file(GLOB HOLVIK_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
foreach(target ${HOLVIK_FUZZ_TARGETS})
  get_filename_component(name ${target} NAME_WE)
  add_test(NAME fuzz_${name} COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-fuzz --built ${name} 15 ${HOLVIK_FUZZ_DIR})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120)
endforeach()

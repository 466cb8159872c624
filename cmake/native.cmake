# Native build: the library's sources over winsim, and the unit tests.
if(TAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzzing (clang): the library and winsim built with coverage for libFuzzer
# and with AddressSanitizer and UndefinedBehaviorSanitizer; tests/fuzz adds
# the targets. Such a build tree is for the fuzz targets alone.
option(TAVRO_FUZZ "Build the libFuzzer targets in tests/fuzz (needs clang)" OFF)
if(TAVRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVRO_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The editions also go into shared libraries (simlib/).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# The simulated platform: one file per part of it, state.h what they share.
add_library(winsim STATIC
  winsim/state.cpp winsim/operations.cpp winsim/control.cpp winsim/setupapi.cpp winsim/io.cpp winsim/events.cpp
  winsim/notify.cpp winsim/errors.cpp winsim/sync.cpp winsim/heap.cpp)
target_include_directories(winsim PUBLIC winsim PRIVATE include)
target_link_libraries(winsim PUBLIC Threads::Threads)

# Each edition as a static library over winsim; a unit test links one of them
# and drives it through DllMain like the loader does.
add_library(tavro_dll_sim STATIC ${TAVRO_SHARED_SOURCES} ${TAVRO_DLL_SOURCES} ${TAVRO_BYTE_WORD_SOURCES})
target_include_directories(tavro_dll_sim PUBLIC ${TAVRO_DLL_INCLUDE_DIRS})
target_link_libraries(tavro_dll_sim PUBLIC winsim ZLIB::ZLIB)

add_library(tavro_sim STATIC ${TAVRO_SHARED_SOURCES} ${TAVRO_LEGACY_SOURCES} ${TAVRO_BYTE_WORD_SOURCES})
target_include_directories(tavro_sim PUBLIC ${TAVRO_LEGACY_INCLUDE_DIRS})
target_link_libraries(tavro_sim PUBLIC winsim)

include(cmake/googletest.cmake)

enable_testing()
include(GoogleTest)
add_subdirectory(tests/unit)
# Built with the rest, so they keep compiling; they add no tests (make bench runs them).
if(NOT TAVRO_FUZZ)
  add_subdirectory(bench)
endif()
if(TAVRO_FUZZ)
  add_subdirectory(tests/fuzz)
endif()
# For the language packages' tests, which load a plain shared library.
if(NOT TAVRO_FUZZ AND NOT TAVRO_SANITIZE)
  add_subdirectory(simlib)
endif()
# The sources' include graph: no cycle, and the shared code reaches no
# edition's own files (tests/dist/include_graph_check.py).
if(NOT TAVRO_FUZZ)
  find_program(TAVRO_PYTHON3 python3 REQUIRED)
  add_test(NAME include_graph COMMAND ${TAVRO_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/dist/include_graph_check.py
                                      ${CMAKE_SOURCE_DIR})
endif()
# The sources in the house layout (.clang-format; tests/dist/format_check.sh).
if(NOT TAVRO_FUZZ)
  find_program(TAVRO_CLANG_FORMAT clang-format REQUIRED)
  add_test(NAME source_layout COMMAND bash ${CMAKE_SOURCE_DIR}/tests/dist/format_check.sh ${CMAKE_SOURCE_DIR})
endif()

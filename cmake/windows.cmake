# Windows build (MinGW cross-build, run under Wine): the real DLLs, the
# Windows test programs and tools.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

find_library(TAVRO_ZLIB_STATIC NAMES libz.a REQUIRED)

# The DLLs need no C++ runtime: no exceptions, no RTTI, runtime libraries
# linked in, and the stdcall names resolved against the plain names of the .def.
function(tavro_dll_target name def)
  # The .def in the tree is the 32-bit one; 64-bit names have no decoration.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    file(READ ${def} text)
    string(REGEX REPLACE "@[0-9]+([ \t]+@)" "\\1" text "${text}")
    string(REGEX REPLACE "@[0-9]+([ \t]*=)" "\\1" text "${text}")
    set(def ${CMAKE_BINARY_DIR}/${name}.def)
    file(WRITE ${def} "${text}")
  endif()
  add_library(${name} SHARED ${ARGN} ${def})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE ${TAVRO_INCLUDE_DIRS})
  if(NOT MSVC)
    target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++
                        -Wl,--kill-at)
  endif()
  target_link_libraries(${name} PRIVATE setupapi)
  if(CMAKE_DLLTOOL)
    # The import library comes from the .def, not from the linker: only then
    # does a 32-bit caller's reference to _Name@N reach the plain export Name.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} -k -d ${def} -D $<TARGET_FILE_NAME:${name}> -l $<TARGET_LINKER_FILE:${name}>
      VERBATIM)
  endif()
endfunction()

tavro_dll_target(tavro_dll ${CMAKE_CURRENT_SOURCE_DIR}/tavro_dll/tavro_dll.def
                 ${TAVRO_SHARED_SOURCES} ${TAVRO_DLL_SOURCES})
target_link_libraries(tavro_dll PRIVATE ${TAVRO_ZLIB_STATIC})

if(NOT MSVC)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  enable_testing()
  add_subdirectory(tests/wine)
  add_subdirectory(tools)
endif()

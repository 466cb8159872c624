# Windows build: the real DLLs (MinGW cross-build run under Wine, or MSVC on
# Windows) with their import libraries, version resources and install rules,
# the CMake package, and the Windows test programs and tools.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

enable_language(RC)
include(CMakePackageConfigHelpers)

# The folder of this architecture's DLLs and import libraries, in the install
# tree as in the distribution, so that installs of both share one prefix.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TAVRO_ARCH x64)
else()
  set(TAVRO_ARCH x86)
endif()

# zlib is linked into the DLL, which then imports system DLLs only.
if(MSVC)
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  set(TAVRO_ZLIB_STATIC ZLIB::ZLIB)
else()
  find_library(TAVRO_ZLIB_STATIC NAMES libz.a REQUIRED)
  # The .lib for MSVC linkers: llvm-dlltool writes the short import format
  # that link.exe reads, and with -k maps a 32-bit caller's _Name@N to the
  # plain export Name. (MSVC builds get theirs from their own linker.)
  find_program(TAVRO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
               REQUIRED)
endif()

# FILEVERSION wants four numbers.
set(TAVRO_RC_VERSION_COMMAS "")
foreach(part MAJOR MINOR PATCH TWEAK)
  set(n "${PROJECT_VERSION_${part}}")
  if(n STREQUAL "")
    set(n 0)
  endif()
  list(APPEND TAVRO_RC_VERSION_COMMAS ${n})
endforeach()
string(REPLACE ";" "," TAVRO_RC_VERSION_COMMAS "${TAVRO_RC_VERSION_COMMAS}")

# One edition: the DLL from its .def and sources, with
#   - a version resource (cmake/version.rc.in),
#   - the GNU import library lib<name>.dll.a and the MSVC one <name>.lib, both
#     made from the .def,
#   - install rules: <arch>/ for the DLL, import libraries and .def, include/
#     for include/<name>.h,
#   - a place in the CMake package (tavro::<name>).
# The DLLs need no C++ runtime: no exceptions, no RTTI, runtime libraries
# linked in, and the stdcall names resolved against the plain names of the .def.
function(tavro_dll_target name def)
  # The .def in the tree is the 32-bit MinGW one, names with their stdcall
  # decoration. 64-bit names have none, and MSVC's linker finds a decorated
  # function under its plain name, so both take the plain table.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8 OR MSVC)
    file(READ ${def} text)
    string(REGEX REPLACE "@[0-9]+([ \t]+@)" "\\1" text "${text}")
    string(REGEX REPLACE "@[0-9]+([ \t]*=)" "\\1" text "${text}")
    set(def ${CMAKE_BINARY_DIR}/${name}.def)
    file(WRITE ${def} "; Made by the build from ${name}.def of the source tree: the same table\n"
                      "; with plain names, for 64-bit and MSVC builds.\n${text}")
  endif()
  set(TAVRO_RC_NAME ${name})
  set(TAVRO_RC_DESCRIPTION "Device access for USB display modules with touch panels (${name})")
  set(rc ${CMAKE_BINARY_DIR}/${name}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)

  add_library(${name} SHARED ${ARGN} ${def} ${rc})
  add_library(tavro::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE ${TAVRO_INCLUDE_DIRS})
  if(MSVC)
    # The static runtime: the DLL imports kernel32 and setupapi only.
    set_target_properties(${name} PROPERTIES MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  else()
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
  set(lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${name}.lib)
  if(TAVRO_LLVM_DLLTOOL)
    if(TAVRO_ARCH STREQUAL x64)
      set(machine -m i386:x86-64)
    else()
      set(machine -m i386 -k)
    endif()
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${TAVRO_LLVM_DLLTOOL} ${machine} -d ${def} -D $<TARGET_FILE_NAME:${name}> -l ${lib}
      VERBATIM)
  endif()

  install(TARGETS ${name} RUNTIME DESTINATION ${TAVRO_ARCH} ARCHIVE DESTINATION ${TAVRO_ARCH})
  if(TAVRO_LLVM_DLLTOOL)
    install(FILES ${lib} DESTINATION ${TAVRO_ARCH})
  endif()
  install(FILES ${def} DESTINATION ${TAVRO_ARCH} RENAME ${name}.def)
  if(EXISTS ${PROJECT_SOURCE_DIR}/include/${name}.h)
    install(FILES ${PROJECT_SOURCE_DIR}/include/${name}.h DESTINATION include)
  endif()
  # pkg-config: <arch>/pkgconfig/<name>.pc, relocatable (cmake/tavro.pc.in).
  set(TAVRO_PC_NAME ${name})
  set(TAVRO_PC_DESCRIPTION "${TAVRO_RC_DESCRIPTION}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavro.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${TAVRO_ARCH}/pkgconfig)

  # For the package and the tests of every edition: its name, and the .def
  # its DLL and import libraries were made from.
  set_property(GLOBAL APPEND PROPERTY TAVRO_EDITIONS ${name})
  set_property(GLOBAL PROPERTY TAVRO_DEF_${name} ${def})
endfunction()

# The CMake package (cmake/tavro_dllConfig.cmake.in): one config for every
# edition and both architectures, found by find_package(tavro_dll) under the
# install prefix.
function(tavro_package)
  get_property(TAVRO_PACKAGE_EDITIONS GLOBAL PROPERTY TAVRO_EDITIONS)
  set(dir ${CMAKE_BINARY_DIR}/package)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavro_dllConfig.cmake.in ${dir}/tavro_dllConfig.cmake @ONLY)
  write_basic_package_version_file(${dir}/tavro_dllConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                   COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${dir}/tavro_dllConfig.cmake ${dir}/tavro_dllConfigVersion.cmake DESTINATION cmake)
endfunction()

# The editions: one call each, before tavro_package() below.
tavro_dll_target(tavro_dll ${CMAKE_CURRENT_SOURCE_DIR}/tavro_dll/tavro_dll.def
                 ${TAVRO_SHARED_SOURCES} ${TAVRO_DLL_SOURCES})
target_link_libraries(tavro_dll PRIVATE ${TAVRO_ZLIB_STATIC})
tavro_dll_target(tavro ${CMAKE_CURRENT_SOURCE_DIR}/tavro/tavro.def
                 ${TAVRO_SHARED_SOURCES} ${TAVRO_LEGACY_SOURCES} ${TAVRO_BYTE_WORD_SOURCES})

tavro_package()

# What the distribution holds beside the binaries: a README of its own for
# those who receive it (the repository's README is the developers'), the
# changelog, the headers' version, the docs and the examples.
install(FILES include/tavro_version.h DESTINATION include)
install(FILES docs/README-dist.md DESTINATION . RENAME README.md)
install(FILES LICENSE CHANGELOG.md DESTINATION .)
install(DIRECTORY docs/ DESTINATION docs PATTERN README-dist.md EXCLUDE)
install(DIRECTORY examples/ DESTINATION examples)

if(NOT MSVC)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  include(cmake/googletest.cmake)
  enable_testing()
  add_subdirectory(modsim)
  add_subdirectory(tests/wine)
  add_subdirectory(tools)
  # Built with the rest, so they keep compiling; they add no tests (make bench runs them).
  add_subdirectory(bench)
endif()

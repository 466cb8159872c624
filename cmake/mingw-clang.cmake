# The common part of cmake/mingw-i686.cmake and cmake/mingw-x86_64.cmake
# (which set TAVRO_MINGW_TRIPLE first): Debian's clang for the MinGW-w64
# target on MinGW-w64's headers and libraries (Debian's g++-mingw-w64
# packages: the CRT, winpthreads, and libstdc++ and libgcc of the -posix
# compilers, whose std::mutex GoogleTest needs), linked by lld. lld writes a
# PDB beside what it links (tavro_ship() in cmake/windows.cmake), which GNU
# ld cannot. Everything is linked statically, so nothing but system DLLs is
# needed at run time.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${TAVRO_MINGW_TRIPLE}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TAVRO_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TAVRO_MINGW_TRIPLE})
set(CMAKE_SYSROOT /usr/${TAVRO_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${TAVRO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${TAVRO_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${TAVRO_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
# The objects of the shipped binaries are LLVM bitcode (-flto): archives of
# them need LLVM's archiver.
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")

# clang finds no GCC installation in Debian's layout (its folder is named
# 12-posix, not a version), so libstdc++'s headers and libgcc's folder are
# named here; -B also finds crtbegin.o and crtend.o there.
file(GLOB TAVRO_MINGW_GCC_DIR LIST_DIRECTORIES true /usr/lib/gcc/${TAVRO_MINGW_TRIPLE}/*-posix)
list(SORT TAVRO_MINGW_GCC_DIR COMPARE NATURAL ORDER DESCENDING)
list(GET TAVRO_MINGW_GCC_DIR 0 TAVRO_MINGW_GCC_DIR)
set(cxx ${TAVRO_MINGW_GCC_DIR}/include/c++)
set(CMAKE_CXX_FLAGS_INIT
    "-stdlib++-isystem ${cxx} -stdlib++-isystem ${cxx}/${TAVRO_MINGW_TRIPLE} -stdlib++-isystem ${cxx}/backward")
# -lpthread: the static libgcc_eh of the -posix compilers keeps thread-local
# data through winpthreads (lld takes archives in any order).
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -B${TAVRO_MINGW_GCC_DIR} -L${TAVRO_MINGW_GCC_DIR} -lpthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

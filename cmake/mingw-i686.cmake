# Cross-build for i686 Windows: clang and lld on MinGW-w64 (cmake/mingw-clang.cmake).
set(TAVRO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)

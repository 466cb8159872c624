# Cross-build for x86_64 Windows: clang and lld on MinGW-w64 (cmake/mingw-clang.cmake).
set(TAVRO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)

# GoogleTest for the test programs, as the targets gtest and gtest_main: an
# installed package first (MSYS2's mingw-w64-*-gtest, vcpkg, a distribution's
# libgtest-dev), else built here from its sources (TAVRO_GTEST_SOURCE_DIR, by
# default where Debian's googletest package puts them). A cross build looks
# for the package only below CMAKE_FIND_ROOT_PATH, never on the build
# machine, whose GoogleTest is built for another system.
set(TAVRO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, used when no GoogleTest package is found")
if(CMAKE_CROSSCOMPILING)
  find_package(GTest CONFIG QUIET ONLY_CMAKE_FIND_ROOT_PATH)
else()
  find_package(GTest CONFIG QUIET)
endif()
if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
  message(STATUS "GoogleTest: the package in ${GTest_DIR}")
  add_library(gtest ALIAS GTest::gtest)
  add_library(gtest_main ALIAS GTest::gtest_main)
elseif(EXISTS ${TAVRO_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(STATUS "GoogleTest: built from ${TAVRO_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TAVRO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  message(FATAL_ERROR "GoogleTest not found: install its package (MSYS2: pacman -S "
                      "\${MINGW_PACKAGE_PREFIX}-gtest; Debian: apt-get install googletest), or set "
                      "TAVRO_GTEST_SOURCE_DIR to its sources")
endif()

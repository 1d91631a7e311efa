# The Windows build as a part of this one: when mingw-w64 and wine are installed, build/windows is
# configured with cmake/mingw-w64.cmake and built with everything else, and its tests (label
# "windows") join this build's ctest run.
if(TESSEL_FUZZ OR TESSEL_SANITIZE)
  return()  # sanitizer and fuzzing builds look at the Linux program only
endif()
find_program(TESSEL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TESSEL_WINE wine)
if(NOT TESSEL_MINGW_CXX OR NOT TESSEL_WINE)
  message(STATUS "Windows build: skipped (scripts/install-deps installs mingw-w64 and wine)")
  return()
endif()

include(ExternalProject)
set(TESSEL_WINDOWS_BUILD ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(windows
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${TESSEL_WINDOWS_BUILD}
  PREFIX ${CMAKE_BINARY_DIR}/windows-project
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DTESSEL_TESTS=${TESSEL_TESTS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

if(TESSEL_TESTS)
  set(include_file ${CMAKE_BINARY_DIR}/windows-tests.cmake)
  file(WRITE ${include_file} "if(EXISTS \"${TESSEL_WINDOWS_BUILD}/CTestTestfile.cmake\")\n"
                             "  subdirs(\"${TESSEL_WINDOWS_BUILD}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endif()

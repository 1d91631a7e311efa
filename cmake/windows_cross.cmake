# The Windows build as a part of this one: when mingw-w64, wine and the source packages it builds libraries
# from are there, build/windows is configured with cmake/mingw-w64.cmake and built with everything else,
# and its tests (label "windows") join this build's ctest run.
if(TESSEL_FUZZ OR TESSEL_SANITIZE)
  return()  # sanitizer and fuzzing builds look at the Linux program only
endif()
find_program(TESSEL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TESSEL_WINE wine)
if(NOT TESSEL_MINGW_CXX OR NOT TESSEL_WINE)
  message(STATUS "Windows build: skipped (scripts/install-deps installs mingw-w64 and wine)")
  return()
endif()
# The Debian source packages the Windows build builds libsodium and brotli from (cmake/windows_libraries.cmake).
set(TESSEL_WINDOWS_SOURCES /usr/local/src/corvane-tessel-windows CACHE PATH
  "Folder holding the Debian source packages (.dsc and tarballs) of libsodium and brotli")
file(GLOB TESSEL_WINDOWS_SOURCE_PACKAGES ${TESSEL_WINDOWS_SOURCES}/libsodium_*.dsc ${TESSEL_WINDOWS_SOURCES}/brotli_*.dsc)
list(LENGTH TESSEL_WINDOWS_SOURCE_PACKAGES TESSEL_WINDOWS_SOURCE_COUNT)
if(TESSEL_WINDOWS_SOURCE_COUNT LESS 2)
  message(STATUS "Windows build: skipped (scripts/install-deps fetches the source packages of libsodium and "
    "brotli into ${TESSEL_WINDOWS_SOURCES})")
  return()
endif()

# The Windows build runs as one job of this build's: its own ninja takes TESSEL_WINDOWS_JOBS jobs (one by
# default, so the two together keep to the job count this build was given), and it runs only when a file
# it may read changed. A change that leaves the Windows files as they were costs an inner ninja that
# finds nothing to do.
set(TESSEL_WINDOWS_JOBS 1 CACHE STRING "Jobs of the Windows build (it counts as one job of this build)")
file(GLOB_RECURSE TESSEL_WINDOWS_INPUTS CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${CMAKE_SOURCE_DIR}/cmake/* ${CMAKE_SOURCE_DIR}/platform/* ${CMAKE_SOURCE_DIR}/src/* ${CMAKE_SOURCE_DIR}/config/*
  ${CMAKE_SOURCE_DIR}/tests/windows/* ${CMAKE_SOURCE_DIR}/tests/support/*
  ${CMAKE_SOURCE_DIR}/icons/*)
list(APPEND TESSEL_WINDOWS_INPUTS ${CMAKE_SOURCE_DIR}/CMakeLists.txt ${CMAKE_SOURCE_DIR}/assets/index.html)
# The unit tests the Windows tests share (tests/windows/CMakeLists.txt).
file(GLOB TESSEL_WINDOWS_SHARED_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
list(APPEND TESSEL_WINDOWS_INPUTS ${TESSEL_WINDOWS_SHARED_TESTS})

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
    -DTESSEL_LIBRARY_JOBS=${TESSEL_WINDOWS_JOBS}
    -DTESSEL_WINDOWS_SOURCES=${TESSEL_WINDOWS_SOURCES}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${TESSEL_WINDOWS_JOBS}
  INSTALL_COMMAND "")
ExternalProject_Add_StepDependencies(windows build ${TESSEL_WINDOWS_INPUTS})

if(TESSEL_TESTS)
  set(include_file ${CMAKE_BINARY_DIR}/windows-tests.cmake)
  file(WRITE ${include_file} "if(EXISTS \"${TESSEL_WINDOWS_BUILD}/CTestTestfile.cmake\")\n"
                             "  subdirs(\"${TESSEL_WINDOWS_BUILD}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endif()

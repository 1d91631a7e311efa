# The Windows build (configured with cmake/mingw-w64.cmake, normally by cmake/windows_cross.cmake as
# a part of the Linux build): the Windows platform layer and the program's own logic that needs no
# library Debian lacks for Windows, with their tests, which run under wine.
#
# Left out: the files that need curl (platform/http.cpp, http_stream.cpp), libsodium
# (platform/minisign.cpp), ICU (platform/url_idna.cpp) or brotli (config/app_context.cpp), the XDG
# files of the Linux desktop (platform/xdg.cpp), and the desktop program, which needs Qt for Windows.
enable_language(RC)
# The system's calls in their UTF-16 forms, and no min and max macros.
add_compile_definitions(UNICODE _UNICODE NOMINMAX)
# This build makes only tests, read under wine by their output and backtraces: line tables (-g1) serve,
# and compile in two thirds of the time full debug information takes.
add_compile_options($<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:C,CXX>>:-g1>)

# nlohmann-json is header-only: the host's headers serve, without the rest of the host's include folder.
find_path(TESSEL_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TESSEL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${TESSEL_HOST_HEADERS})
file(CREATE_LINK ${TESSEL_NLOHMANN_INCLUDE}/nlohmann ${TESSEL_HOST_HEADERS}/nlohmann SYMBOLIC)

set(TESSEL_NOT_ON_WINDOWS "/platform/(http|http_stream|minisign|url_idna|xdg)\\.cpp$|/config/app_context\\.cpp$")

file(GLOB TESSEL_PLATFORM_SOURCES CONFIGURE_DEPENDS platform/*.cpp platform/os/*.cpp platform/os/${TESSEL_OS}/*.cpp)
list(FILTER TESSEL_PLATFORM_SOURCES EXCLUDE REGEX "${TESSEL_NOT_ON_WINDOWS}")
add_library(tessel_platform STATIC ${TESSEL_PLATFORM_SOURCES})
target_include_directories(tessel_platform PUBLIC ${CMAKE_SOURCE_DIR} ${TESSEL_HOST_HEADERS})
# The system's own libraries: the shell (CommandLineToArgvW, ShellExecuteExW, known folders), COM memory,
# the registry, graphics (icons), versions.
target_link_libraries(tessel_platform PUBLIC shell32 ole32 advapi32 user32 gdi32)

# The program's own logic: built for Windows to keep it free of anything Linux; the tests link what
# they use of it.
file(GLOB TESSEL_CORE_SOURCES CONFIGURE_DEPENDS src/*.cpp config/*.cpp)
list(FILTER TESSEL_CORE_SOURCES EXCLUDE REGEX "/src/main\\.cpp$|${TESSEL_NOT_ON_WINDOWS}")
add_library(tessel_core STATIC ${TESSEL_CORE_SOURCES})
target_link_libraries(tessel_core PUBLIC tessel_platform)

# The program file's resources: its icon group, version and manifest.
set(TESSEL_ICON ${CMAKE_SOURCE_DIR}/icons/icon.ico)
set(TESSEL_MANIFEST ${CMAKE_SOURCE_DIR}/platform/os/windows/program.manifest)
configure_file(${CMAKE_SOURCE_DIR}/platform/os/windows/program.rc.in ${CMAKE_BINARY_DIR}/generated/program.rc @ONLY)
set(TESSEL_PROGRAM_RESOURCES ${CMAKE_BINARY_DIR}/generated/program.rc)
set_source_files_properties(${TESSEL_PROGRAM_RESOURCES} PROPERTIES OBJECT_DEPENDS "${TESSEL_ICON};${TESSEL_MANIFEST}")

if(TESSEL_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

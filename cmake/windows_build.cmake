# The Windows build's settings (configured with cmake/mingw-w64.cmake, normally by cmake/windows_cross.cmake
# as a part of the Linux build). Its layers are the same folders as Linux's; each layer's CMakeLists.txt
# leaves out what needs a library Debian has no Windows build of (curl, Qt); HTTP goes through the system's WinHTTP (tessel_net_winhttp). libsodium and brotli are built
# here from Debian's source packages (cmake/windows_libraries.cmake); ICU is the system's icu.dll, loaded
# at run time. What is built is the Windows platform layer, the built-in configuration and the program's
# own logic, with their tests, which run under wine.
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
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TESSEL_HOST_HEADERS})

# The program file's resources: its icon group, version and manifest.
set(TESSEL_ICON ${CMAKE_SOURCE_DIR}/icons/icon.ico)
set(TESSEL_MANIFEST ${CMAKE_SOURCE_DIR}/platform/os/windows/program.manifest)
configure_file(${CMAKE_SOURCE_DIR}/platform/os/windows/program.rc.in ${CMAKE_BINARY_DIR}/generated/program.rc @ONLY)
set(TESSEL_PROGRAM_RESOURCES ${CMAKE_BINARY_DIR}/generated/program.rc)

include(${CMAKE_SOURCE_DIR}/cmake/windows_libraries.cmake)
# The embedded page and the update key as sources, made with the build machine's brotli.
include(${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
set_source_files_properties(${TESSEL_PROGRAM_RESOURCES} PROPERTIES OBJECT_DEPENDS "${TESSEL_ICON};${TESSEL_MANIFEST}")

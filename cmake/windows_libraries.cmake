# libsodium and brotli for the Windows build, built statically from Debian's own source packages, which
# scripts/install-deps fetches into /usr/local/src/corvane-tessel-windows (-DTESSEL_WINDOWS_SOURCES=<folder>
# names another). Each is unpacked, configured and built once per build folder: ExternalProject's stamps
# keep a later build from doing any of it again. The targets are Sodium::sodium and Brotli::dec.

set(TESSEL_WINDOWS_SOURCES /usr/local/src/corvane-tessel-windows CACHE PATH
  "Folder holding the Debian source packages (.dsc and tarballs) of libsodium and brotli")
# As many jobs as the Windows build was given (cmake/windows_cross.cmake passes TESSEL_WINDOWS_JOBS).
set(TESSEL_LIBRARY_JOBS 1 CACHE STRING "Jobs of the libraries' own builds")

include(ExternalProject)
find_program(TESSEL_DPKG_SOURCE dpkg-source REQUIRED)
set(libraries ${CMAKE_BINARY_DIR}/third-party)

# The one source package of `name` in the sources folder.
function(tessel_debian_source name out)
  file(GLOB dsc ${TESSEL_WINDOWS_SOURCES}/${name}_*.dsc)
  list(LENGTH dsc count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "The Windows build needs exactly one Debian source package of ${name} in "
      "${TESSEL_WINDOWS_SOURCES} (found ${count}); scripts/install-deps fetches it")
  endif()
  set(${out} ${dsc} PARENT_SCOPE)
endfunction()

# dpkg-source applies Debian's patches; the folder must not exist yet.
macro(tessel_unpack_command dsc)
  set(unpack_command ${CMAKE_COMMAND} -E rm -rf <SOURCE_DIR>
    COMMAND ${TESSEL_DPKG_SOURCE} --no-copy -x ${dsc} <SOURCE_DIR>)
endmacro()

# libsodium: Debian's tarball has no configure script. autoreconf makes it from the local autotools
# (the package's autogen.sh would also fetch newer config.guess and config.sub from the network).
tessel_debian_source(libsodium sodium_dsc)
tessel_unpack_command(${sodium_dsc})
set(sodium_prefix ${libraries}/sodium)
ExternalProject_Add(sodium_build
  PREFIX ${libraries}/sodium-project
  SOURCE_DIR ${libraries}/sodium-source
  INSTALL_DIR ${sodium_prefix}
  DOWNLOAD_COMMAND ${unpack_command}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E chdir <SOURCE_DIR> autoreconf -if
    COMMAND <SOURCE_DIR>/configure --quiet --host=${TESSEL_MINGW} --prefix=<INSTALL_DIR> --disable-shared
      --enable-static --disable-dependency-tracking --enable-minimal CC=${CMAKE_C_COMPILER} "CFLAGS=-O2"
  BUILD_COMMAND make -s -j${TESSEL_LIBRARY_JOBS}
  INSTALL_COMMAND make -s install
  BUILD_BYPRODUCTS ${sodium_prefix}/lib/libsodium.a
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${sodium_prefix}/include)
add_library(Sodium::sodium STATIC IMPORTED GLOBAL)
set_target_properties(Sodium::sodium PROPERTIES IMPORTED_LOCATION ${sodium_prefix}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${sodium_prefix}/include INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_dependencies(Sodium::sodium sodium_build)

# brotli: only its decoder, which is all the program uses.
tessel_debian_source(brotli brotli_dsc)
tessel_unpack_command(${brotli_dsc})
set(brotli_build ${libraries}/brotli-build)
ExternalProject_Add(brotli_build
  PREFIX ${libraries}/brotli-project
  SOURCE_DIR ${libraries}/brotli-source
  BINARY_DIR ${brotli_build}
  DOWNLOAD_COMMAND ${unpack_command}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF -DBROTLI_DISABLE_TESTS=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${TESSEL_LIBRARY_JOBS} --target brotlidec-static
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${brotli_build}/libbrotlidec-static.a ${brotli_build}/libbrotlicommon-static.a
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
add_library(Brotli::common STATIC IMPORTED GLOBAL)
set_target_properties(Brotli::common PROPERTIES IMPORTED_LOCATION ${brotli_build}/libbrotlicommon-static.a)
file(MAKE_DIRECTORY ${libraries}/brotli-source/c/include)
add_library(Brotli::dec STATIC IMPORTED GLOBAL)
set_target_properties(Brotli::dec PROPERTIES IMPORTED_LOCATION ${brotli_build}/libbrotlidec-static.a
  INTERFACE_INCLUDE_DIRECTORIES ${libraries}/brotli-source/c/include INTERFACE_LINK_LIBRARIES Brotli::common)
add_dependencies(Brotli::dec brotli_build)

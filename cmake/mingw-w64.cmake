# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, for
# std::thread), running the results under wine. The C++ run time is linked in statically, so the
# programs need no DLL of the compiler's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSEL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSEL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSEL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSEL_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TESSEL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Cross-builds the Windows console exe on Linux with mingw-w64:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The -posix compilers have std::thread and std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLOMEK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLOMEK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLOMEK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PLOMEK_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PLOMEK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests built here run under wine.
find_program(PLOMEK_WINE wine)
if(PLOMEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLOMEK_WINE})
endif()

# What both mingw-w64 cross builds share; the toolchain files set
# CMAKE_SYSTEM_PROCESSOR and QUOR_MINGW_TRIPLET, then include this.
# The posix thread model gives the test programs std::thread; the library
# itself calls kernel32 directly, and everything links statically, so the
# DLL and the test programs need only Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUOR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(QUOR_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOR_WINE})

# Cross build for 64-bit Windows with Debian's mingw-w64 (x86_64), run under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUOR_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

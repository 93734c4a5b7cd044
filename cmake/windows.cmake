# The Windows DLL, its import library, and running Windows programs under
# Wine when cross-building (see cmake/toolchain-mingw-*.cmake).
if(NOT WIN32)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QUOR_WIN_BITS 32)
else()
  set(QUOR_WIN_BITS 64)
endif()

enable_language(RC)
if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY NAMES ${QUOR_MINGW_TRIPLET}-objcopy objcopy REQUIRED)
endif()

# The VERSIONINFO resource of target, which ships as file_name: the
# project's version, the description, the original file name.
function(quor_version_resource target file_name description)
  get_filename_component(QUOR_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(QUOR_RC_FILE_NAME ${file_name})
  set(QUOR_RC_DESCRIPTION "${description}")
  if(file_name MATCHES "\\.dll$")
    set(QUOR_RC_FILETYPE VFT_DLL)
  else()
    set(QUOR_RC_FILETYPE VFT_APP)
  endif()
  set(rc ${PROJECT_BINARY_DIR}/version/${QUOR_RC_INTERNAL_NAME}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# A shipped DLL is stripped; its debugging information stays beside it as
# NAME.dll.debug, which the DLL names (debug link) for gdb and other
# debuggers. `cmake --install --component debug` installs it.
function(quor_strip_with_debug_link target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMENT "Stripping ${target}, its debugging information beside it" VERBATIM)
  install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT debug EXCLUDE_FROM_ALL)
endfunction()

# The export list: stdcall names carry their stack sizes on 32-bit only.
set(QUOR_DECORATE_STDCALL OFF)
if(QUOR_WIN_BITS EQUAL 32)
  set(QUOR_DECORATE_STDCALL ON)
endif()
set(QUOR_DEF ${QUOR_EXPORTS_DIR}/QUORDLL.def)
quor_write_def(${QUOR_DEF} QUORDLL.dll "${QUOR_EXPORT_NAMES}" "${QUOR_EXPORT_SLOTS}" ${QUOR_DECORATE_STDCALL})

# QUORDLL.dll and, beside it, its import library QUORDLL.lib (which both
# mingw's -lQUORDLL and other linkers find). The target keeps the name quor
# so that what links the shipped library on Linux links it here too.
add_library(quor SHARED $<TARGET_OBJECTS:quorcore_objects> ${QUOR_DEF})
set_target_properties(quor PROPERTIES
  OUTPUT_NAME QUORDLL PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  LINK_DEPENDS ${QUOR_DEF})
target_link_options(quor PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
if(QUOR_WIN_BITS EQUAL 32)
  target_link_options(quor PRIVATE -Wl,--kill-at)
endif()

quor_version_resource(quor QUORDLL.dll "Driver library of the pulse-height analyser")
quor_strip_with_debug_link(quor)

# The import library in the short import format that Visual C++ writes:
# linked with Visual C++'s defaults (safe exception handlers on 32-bit) and
# by mingw alike. It keeps the 32-bit symbols' @n, which stdcall callers
# link against, and imports each function by its plain name.
find_program(QUOR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(QUOR_WIN_BITS EQUAL 32)
  set(QUOR_IMPORT_LIBRARY_FLAGS -m i386 -k)
else()
  set(QUOR_IMPORT_LIBRARY_FLAGS -m i386:x86-64)
endif()
add_custom_command(TARGET quor POST_BUILD
  COMMAND ${QUOR_LLVM_DLLTOOL} ${QUOR_IMPORT_LIBRARY_FLAGS} -D QUORDLL.dll -d ${QUOR_DEF}
          -l $<TARGET_LINKER_FILE:quor>
  COMMENT "Import library QUORDLL.lib" VERBATIM)

# Programs beside the DLL, so that they find it as Windows looks for DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Windows programs run under Wine in a prefix of this build, never $HOME's.
if(CMAKE_CROSSCOMPILING)
  set(QUOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  find_program(QUOR_WINE wine REQUIRED)
  find_program(QUOR_WINESERVER wineserver PATHS /usr/lib/wine REQUIRED)
  # Through tests/windows/wine-run.sh, which reports a program that fails or
  # hangs in its exit after its tests passed.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${QUOR_WINEPREFIX} WINEDEBUG=-all
      bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/wine-run.sh ${QUOR_WINE})
  # The first start of a prefix takes seconds; the build does it once, so
  # test discovery and the first tests do not.
  add_custom_command(OUTPUT ${QUOR_WINEPREFIX}/system.reg
    COMMAND env WINEPREFIX=${QUOR_WINEPREFIX} WINEDEBUG=-all ${QUOR_WINE} wineboot -i
    COMMAND env WINEPREFIX=${QUOR_WINEPREFIX} ${QUOR_WINESERVER} -w
    COMMENT "Wine prefix ${QUOR_WINEPREFIX}" VERBATIM)
  add_custom_target(quor_wineprefix ALL DEPENDS ${QUOR_WINEPREFIX}/system.reg)
endif()

if(QUOR_TESTS)
  enable_testing()
endif()
add_subdirectory(examples)

# QUORSIM.dll: the exports of QUORDLL.dll at the same ordinals, then the
# three of quorsim.h, with an import library QUORSIM.lib beside it made the
# same way as QUORDLL.lib (cmake/windows.cmake).
set(quorsim_def ${QUOR_EXPORTS_DIR}/QUORSIM.def)
quor_write_def(${quorsim_def} QUORSIM.dll "${QUOR_SIM_LIBRARY_NAMES}" "${QUOR_SIM_LIBRARY_SLOTS}"
               ${QUOR_DECORATE_STDCALL})

add_library(quorsim_shared SHARED
  $<TARGET_OBJECTS:quorcore_objects> ${QUOR_SIM_SOURCES} sim_library.cpp ${quorsim_def})
target_include_directories(quorsim_shared PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(quorsim_shared PRIVATE QUOR_BUILDING_LIBRARY)
target_link_libraries(quorsim_shared PRIVATE Threads::Threads)
set_target_properties(quorsim_shared PROPERTIES
  OUTPUT_NAME QUORSIM PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  LINK_DEPENDS ${quorsim_def})
target_link_options(quorsim_shared PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
if(QUOR_WIN_BITS EQUAL 32)
  target_link_options(quorsim_shared PRIVATE -Wl,--kill-at)
endif()
# QUOR_IMPORT_LIBRARY_FLAGS: the format and the 32-bit names, from cmake/windows.cmake.
add_custom_command(TARGET quorsim_shared POST_BUILD
  COMMAND ${QUOR_LLVM_DLLTOOL} ${QUOR_IMPORT_LIBRARY_FLAGS} -D QUORSIM.dll -d ${quorsim_def}
          -l $<TARGET_LINKER_FILE:quorsim_shared>
  COMMENT "Import library QUORSIM.lib" VERBATIM)
quor_version_resource(quorsim_shared QUORSIM.dll "Driver library of the pulse-height analyser, with a simulated analyser")
quor_strip_with_debug_link(quorsim_shared)

# The export lists of the shipped libraries, made from the function lists in
# include/ (quorfunctions.h, and quorsimfunctions.h for the simulator
# library): the Linux version script, the Windows export file and the tests'
# list of names. Every file is rewritten only when its text changes, so that
# a reconfigure relinks nothing.

set(QUOR_FUNCTION_LIST ${PROJECT_SOURCE_DIR}/include/quorfunctions.h)
set(QUOR_SIM_FUNCTION_LIST ${PROJECT_SOURCE_DIR}/include/quorsimfunctions.h)
set(QUOR_EXPORTS_DIR ${PROJECT_BINARY_DIR}/exports)

# names_var: the functions of list_file in alphabetical order;
# slots_var: the number of 32-bit argument slots of each, in the same order.
function(quor_read_functions list_file names_var slots_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} rows REGEX "^QUOR_(TYPE2_)?FUNCTION\\(")
  set(entries "")
  foreach(row ${rows})
    if(NOT row MATCHES "^QUOR_(TYPE2_)?FUNCTION\\((Quor[A-Za-z]+), \\(([^()]*)\\)\\)$")
      message(FATAL_ERROR "${list_file}: not a function row: ${row}")
    endif()
    set(name ${CMAKE_MATCH_2})
    set(parameters "${CMAKE_MATCH_3}")
    if(parameters STREQUAL "void")
      set(slots 0)
    else()
      string(REGEX MATCHALL "," commas "${parameters}")
      list(LENGTH commas slots)
      math(EXPR slots "${slots} + 1")
    endif()
    list(APPEND entries "${name}:${slots}")
  endforeach()
  list(SORT entries)
  set(names "")
  set(slot_counts "")
  foreach(entry ${entries})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 name)
    list(GET pair 1 slots)
    list(APPEND names ${name})
    list(APPEND slot_counts ${slots})
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${slots_var} ${slot_counts} PARENT_SCOPE)
endfunction()

function(quor_write_if_changed path text)
  file(WRITE ${path}.tmp "${text}")
  configure_file(${path}.tmp ${path} COPYONLY)
endfunction()

# A version script that exports exactly names.
function(quor_write_version_script path names)
  set(text "{\n  global:\n")
  foreach(name ${names})
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  quor_write_if_changed(${path} "${text}")
endfunction()

# A .def file for library: names in the order given at ordinals 1, 2, ...
# With decorate, each carries its 32-bit stdcall stack size (QuorWait@4),
# which the 32-bit link matches to the objects' symbols and strips from the
# exported names (--kill-at); 64-bit symbols have no decoration.
function(quor_write_def path library names slots decorate)
  set(text "LIBRARY ${library}\nEXPORTS\n")
  set(ordinal 0)
  foreach(name ${names})
    list(GET slots ${ordinal} count)
    math(EXPR ordinal "${ordinal} + 1")
    set(symbol ${name})
    if(decorate)
      math(EXPR bytes "${count} * 4")
      set(symbol "${name}@${bytes}")
    endif()
    string(APPEND text "    ${symbol} @${ordinal}\n")
  endforeach()
  quor_write_if_changed(${path} "${text}")
endfunction()

quor_read_functions(${QUOR_FUNCTION_LIST} QUOR_EXPORT_NAMES QUOR_EXPORT_SLOTS)
quor_read_functions(${QUOR_SIM_FUNCTION_LIST} QUOR_SIM_EXPORT_NAMES QUOR_SIM_EXPORT_SLOTS)
list(LENGTH QUOR_EXPORT_NAMES QUOR_EXPORT_COUNT)

# The simulator library: the driver library's ordinals, then its own three.
set(QUOR_SIM_LIBRARY_NAMES ${QUOR_EXPORT_NAMES} ${QUOR_SIM_EXPORT_NAMES})
set(QUOR_SIM_LIBRARY_SLOTS ${QUOR_EXPORT_SLOTS} ${QUOR_SIM_EXPORT_SLOTS})

set(QUOR_VERSION_SCRIPT ${QUOR_EXPORTS_DIR}/libquor.map)
quor_write_version_script(${QUOR_VERSION_SCRIPT} "${QUOR_EXPORT_NAMES}")

# For the tests: the names in ordinal order, one string literal a line.
set(names_text "/* Made by cmake/exports.cmake from include/quorfunctions.h. */\n")
foreach(name ${QUOR_EXPORT_NAMES})
  string(APPEND names_text "\"${name}\",\n")
endforeach()
quor_write_if_changed(${QUOR_EXPORTS_DIR}/export_names.inc "${names_text}")

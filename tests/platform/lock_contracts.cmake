# The lock contracts hold at build time. Included from tests/CMakeLists.txt,
# this registers the check; run with -P, it is the check: with clang's
# thread-safety analysis, every case of lock_contract_snippet.cpp compiles
# with the lock it needs and fails with the analysis's error without it.
# Needs clang (the fuzz suite's compiler); without it the check fails.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(NOT WIN32)
    find_program(QUOR_CLANGXX NAMES clang++ clang++-14)
    add_test(NAME lock_contracts_fail_the_build
      COMMAND ${CMAKE_COMMAND} -DCLANGXX=${QUOR_CLANGXX} -DROOT=${PROJECT_SOURCE_DIR}
              -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(lock_contracts_fail_the_build PROPERTIES TIMEOUT 300)
  endif()
  return()
endif()

if(NOT CLANGXX)
  message(FATAL_ERROR "clang++ not found: the lock contracts cannot be checked (bash .ci/install-deps installs it)")
endif()
set(snippet ${ROOT}/tests/platform/lock_contract_snippet.cpp)
foreach(case 1 2 3)
  set(compile ${CLANGXX} -std=c++20 -fsyntax-only -Wthread-safety -Werror -DCASE=${case}
      -I${ROOT} -I${ROOT}/include ${snippet})
  execute_process(COMMAND ${compile} -DHOLD_LOCK RESULT_VARIABLE held ERROR_VARIABLE heldOutput)
  if(NOT held EQUAL 0)
    message(FATAL_ERROR "case ${case} does not compile with its lock held:\n${heldOutput}")
  endif()
  execute_process(COMMAND ${compile} RESULT_VARIABLE bare ERROR_VARIABLE bareOutput)
  if(bare EQUAL 0 OR NOT bareOutput MATCHES "requires holding [^\n]*-Wthread-safety-analysis")
    message(FATAL_ERROR "case ${case} without its lock did not fail with the analysis's error:\n${bareOutput}")
  endif()
  string(REGEX MATCH "error: [^\n]*" refusal "${bareOutput}")
  message(STATUS "case ${case}: compiles with its lock; without it, ${refusal}")
endforeach()

# The operation table's checks at compile time: commands.cpp must build as
# it stands, and must not build with a kind that has no row, nor with a
# pair of exports that has none. Each variant is compiled for its syntax
# alone, with its changed header first on the include path.
#   cmake -DCXX=compiler -DSOURCE=source-dir -DWORK=scratch-dir -P this-file

function(compile name include_dir expect_text)
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${include_dir} -I${include_dir}/include -I${SOURCE}
            -I${SOURCE}/include ${SOURCE}/commands/commands.cpp
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_text STREQUAL "")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: does not compile\n${output}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "${name}: compiled")
  elseif(NOT output MATCHES "${expect_text}")
    message(FATAL_ERROR "${name}: failed for another reason\n${output}")
  else()
    message(STATUS "${name}: refused as it should be")
  endif()
endfunction()

# A copy of one header with `from` replaced by `to`, in its own scratch tree.
function(variant dir header from to)
  file(READ ${SOURCE}/${header} text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${header} no longer holds: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE ${dir}/${header} "${text}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/as-is)
compile("the table as it stands" ${WORK}/as-is "")

variant(${WORK}/kind commands/operation.h "    kShutdown = 35,\n" "    kShutdown = 35,\n    kUnlisted = 36,\n")
compile("a kind without its row" ${WORK}/kind "one row per RequestKind")

variant(${WORK}/pair include/quorfunctions.h "QUOR_FUNCTION(QuorAsyncGetGain, (int* result))\n"
        "QUOR_FUNCTION(QuorAsyncGetGain, (int* result))\nQUOR_FUNCTION(QuorGetUnlisted, (void))\nQUOR_FUNCTION(QuorAsyncGetUnlisted, (int* result))\n")
compile("a pair of exports without its row" ${WORK}/pair "each QuorAsync export has its row")

variant(${WORK}/mark include/quorfunctions.h "QUOR_TYPE2_FUNCTION(QuorAsyncSetLock," "QUOR_FUNCTION(QuorAsyncSetLock,")
compile("a pair marked apart" ${WORK}/mark "Quor<name> and QuorAsync<name>")

# Read by ctest (a test include file of quorvane_add_test, batched mode): lists the cases of one
# GoogleTest program and adds
#   <program>.batch   runs the whole program once (RunTestBatch.cmake), a fixture setup;
#   one test per case, named as GoogleTest's own discovery names it ("Suite.Case", "Suite.Case/0"),
#                     which shows the case's part of the batch's output and passes when GoogleTest
#                     reported the case passed.
# Set by the include file: QV_BATCH_NAME, QV_BATCH_PROGRAM, QV_BATCH_LAUNCHER (list), QV_BATCH_DIR,
# QV_BATCH_RUNNER (RunTestBatch.cmake), QV_BATCH_CMAKE (the cmake program).

set(_qv_cases_file ${QV_BATCH_DIR}/cases.txt)

if(NOT EXISTS "${QV_BATCH_PROGRAM}")
  # As GoogleTest's discovery does: one failing test tells what is missing.
  add_test(${QV_BATCH_NAME}_NOT_BUILT ${QV_BATCH_PROGRAM})
  return()
endif()

# The list of cases is read again only when the program changed.
if(NOT EXISTS "${_qv_cases_file}" OR "${QV_BATCH_PROGRAM}" IS_NEWER_THAN "${_qv_cases_file}")
  execute_process(COMMAND ${QV_BATCH_LAUNCHER} ${QV_BATCH_PROGRAM} --gtest_list_tests
                  OUTPUT_VARIABLE _qv_listing ERROR_VARIABLE _qv_listing_errors RESULT_VARIABLE _qv_listing_result
                  TIMEOUT 120)
  if(NOT _qv_listing_result EQUAL 0)
    message(FATAL_ERROR "Cannot list the tests of ${QV_BATCH_PROGRAM} (${_qv_listing_result}):\n"
                        "${_qv_listing}${_qv_listing_errors}")
  endif()
  # "Suite." lines, then the suite's cases indented; a parameterised one carries a comment after
  # two spaces and '#'.
  string(REPLACE "\r" "" _qv_listing "${_qv_listing}")
  string(REPLACE "\n" ";" _qv_lines "${_qv_listing}")
  set(_qv_cases "")
  set(_qv_suite "")
  foreach(_qv_line IN LISTS _qv_lines)
    string(REGEX REPLACE "  +#.*$" "" _qv_line "${_qv_line}")
    if(_qv_line MATCHES "^([^ ].*)\\.$")
      set(_qv_suite "${CMAKE_MATCH_1}")
    elseif(_qv_line MATCHES "^  +([^ ]+)$" AND _qv_suite)
      string(APPEND _qv_cases "${_qv_suite}.${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${QV_BATCH_DIR})
  file(WRITE ${_qv_cases_file} "${_qv_cases}")
endif()

file(STRINGS ${_qv_cases_file} _qv_cases)
add_test(${QV_BATCH_NAME}.batch ${QV_BATCH_CMAKE} -DPROGRAM=${QV_BATCH_PROGRAM} "-DLAUNCHER=${QV_BATCH_LAUNCHER}"
         -DDIR=${QV_BATCH_DIR} -P ${QV_BATCH_RUNNER})
# The runner's own limits (RunTestBatch.cmake) end a hanging run well before this one.
set_tests_properties(${QV_BATCH_NAME}.batch PROPERTIES FIXTURES_SETUP ${QV_BATCH_NAME}_batch TIMEOUT 3000)
set(_qv_index 0)
foreach(_qv_case IN LISTS _qv_cases)
  add_test(${_qv_case} ${QV_BATCH_CMAKE} -E cat ${QV_BATCH_DIR}/results/${_qv_index}.txt)
  set_tests_properties(${_qv_case} PROPERTIES FIXTURES_REQUIRED ${QV_BATCH_NAME}_batch
                                   PASS_REGULAR_EXPRESSION "\\[       OK \\] "
                                   SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] " TIMEOUT 60)
  if(_qv_case MATCHES "(^|\\.|/)DISABLED_")
    set_tests_properties(${_qv_case} PROPERTIES DISABLED TRUE)
  endif()
  math(EXPR _qv_index "${_qv_index} + 1")
endforeach()

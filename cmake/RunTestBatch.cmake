# Runs every case of a GoogleTest program in one process (cmake -P; TestBatchDiscovery.cmake adds
# it as the program's fixture setup) and files each case's part of the output as
# DIR/results/<index>.txt, <index> being the case's line in DIR/cases.txt. A case's test passes
# when its part ends in GoogleTest's "[       OK ]".
#
# Under an emulator every process start is dear (Wine: a quarter of a second and more), which one
# process per case pays for every case. A case that took the process down, or that hung, leaves
# its own and the later cases without a verdict; those then run one process each, as
# they would without batching, so that each failure stays with its own case.
#
#   -DPROGRAM=<test program> -DLAUNCHER=<command list in front of it> -DDIR=<folder> -P RunTestBatch.cmake

cmake_minimum_required(VERSION 3.25)

# Longer than any program's cases take together under Wine, with room for a slow machine.
set(_qv_batch_limit 1200)
# As long as a single case may take (the test presets' limit).
set(_qv_case_limit 300)

file(STRINGS ${DIR}/cases.txt _qv_cases)
file(REMOVE_RECURSE ${DIR}/results)
file(MAKE_DIRECTORY ${DIR}/results)

# Files the verdicts found in `output`; sets `_qv_done` to the indexes filed.
function(_qv_file_results output)
  string(REPLACE "\r" "" output "${output}")
  # One list item per line; the brackets of GoogleTest's markers must not open CMake list groups.
  string(REPLACE "[" "<qv-open>" output "${output}")
  string(REPLACE "]" "<qv-close>" output "${output}")
  string(REPLACE ";" "<qv-semicolon>" output "${output}")
  string(REPLACE "\\" "<qv-backslash>" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(current "")
  set(text "")
  set(done "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^<qv-open> RUN      <qv-close> (.+)$")
      set(current "${CMAKE_MATCH_1}")
      set(text "")
    endif()
    if(NOT current STREQUAL "")
      string(APPEND text "${line}\n")
      if(line MATCHES "^<qv-open>(       OK |  FAILED  |  SKIPPED )<qv-close> (.+) \\([0-9]+ ms\\)$"
         AND CMAKE_MATCH_2 STREQUAL current)
        list(FIND _qv_cases "${current}" index)
        if(index GREATER_EQUAL 0)
          string(REPLACE "<qv-open>" "[" text "${text}")
          string(REPLACE "<qv-close>" "]" text "${text}")
          string(REPLACE "<qv-semicolon>" ";" text "${text}")
          string(REPLACE "<qv-backslash>" "\\" text "${text}")
          file(WRITE ${DIR}/results/${index}.txt "${text}")
          list(APPEND done ${index})
        endif()
        set(current "")
      endif()
    endif()
  endforeach()
  set(_qv_done ${done} PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${LAUNCHER} ${PROGRAM} --gtest_color=no OUTPUT_VARIABLE _qv_output
                ERROR_VARIABLE _qv_output RESULT_VARIABLE _qv_result TIMEOUT ${_qv_batch_limit})
file(WRITE ${DIR}/batch.log "${_qv_output}")
_qv_file_results("${_qv_output}")
list(LENGTH _qv_cases _qv_count)
list(LENGTH _qv_done _qv_filed)
message("${PROGRAM}: ${_qv_filed} of ${_qv_count} cases ran in one process (${_qv_result}); output in ${DIR}/batch.log")

# The cases left without a verdict, one process each.
set(_qv_index 0)
foreach(_qv_case IN LISTS _qv_cases)
  if(NOT _qv_index IN_LIST _qv_done)
    message("${_qv_case}: runs on its own")
    execute_process(COMMAND ${LAUNCHER} ${PROGRAM} --gtest_color=no --gtest_filter=${_qv_case}
                    OUTPUT_VARIABLE _qv_output ERROR_VARIABLE _qv_output RESULT_VARIABLE _qv_result
                    TIMEOUT ${_qv_case_limit})
    _qv_file_results("${_qv_output}")
    if(NOT _qv_index IN_LIST _qv_done)
      # No verdict from GoogleTest: the whole output, and how the process ended, are the case's.
      # A program that printed nothing at all was not started (the emulator failed), which the
      # test command knows by its empty output.
      string(STRIP "${_qv_output}" _qv_printed)
      if(_qv_printed STREQUAL "")
        file(WRITE ${DIR}/results/${_qv_index}.txt "")
      else()
        file(WRITE ${DIR}/results/${_qv_index}.txt "${_qv_output}\n${_qv_case}: ended without a verdict (${_qv_result})\n")
      endif()
    endif()
  endif()
  math(EXPR _qv_index "${_qv_index} + 1")
endforeach()

# Runs PROGRAM under Wine RUNS times; each run must have started and then ended with a failure
# code. Wine's debugger, when it is let in, turns some crashes into a clean exit.
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT output MATCHES "tq-crash: running")
    message(FATAL_ERROR "run ${run}: the program did not start (${status}): ${output}${errors}")
  endif()
  if(output MATCHES "still alive")
    message(FATAL_ERROR "run ${run}: the program did not crash")
  endif()
  if(status EQUAL 0 OR NOT status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "run ${run}: a crash ended with status '${status}'")
  endif()
endforeach()
message(STATUS "${RUNS} crashes, each a failure")

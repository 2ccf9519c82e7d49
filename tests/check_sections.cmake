# Runs the program on a tree and a data file, then lets the independent computation check
# results sections A to C of its report.
#   cmake -DPROGRAM=... -DPYTHON=... -DORACLE=... -DTREE=... -DDATA=... -DWORKDIR=... -P ...
get_filename_component(stem ${DATA} NAME_WE)
set(report ${WORKDIR}/${stem}_report.txt)
execute_process(
  COMMAND ${PROGRAM} --no-report --no-wait ${TREE} ${DATA}
  OUTPUT_FILE ${report}
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  INPUT_FILE /dev/null)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}; standard error:\n${errors}")
endif()
execute_process(
  COMMAND ${PYTHON} ${ORACLE} ${TREE} ${DATA} --check ${report}
  RESULT_VARIABLE status
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${errors}")
endif()

# Runs the program and compares its standard output byte for byte with an expected file.
#   cmake -DPROGRAM=... -DARGS="a;b" -DEXPECTED=... -DWORKDIR=... -P compare_output.cmake
execute_process(
  COMMAND ${PROGRAM} ${ARGS}
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  INPUT_FILE /dev/null)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}; standard error:\n${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${WORKDIR}/actual_output.txt "${actual}")
  message(FATAL_ERROR "output differs from ${EXPECTED}; see ${WORKDIR}/actual_output.txt")
endif()

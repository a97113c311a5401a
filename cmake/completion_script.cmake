# Writes the completion script of one shell as the built binary prints it:
# cmake -DPROGRAM=<quorvel> -DSHELL_NAME=<bash|zsh|fish> -DOUT=<file> -P completion_script.cmake
execute_process(COMMAND ${PROGRAM} completion ${SHELL_NAME}
  OUTPUT_VARIABLE _script RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR _script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed (${_rc}): ${_err}")
endif()
file(WRITE ${OUT} "${_script}")

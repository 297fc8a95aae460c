# Renders each page with man -l at 80 columns with the formatter's warnings
# on; any warning, or an empty page, fails. -DMAN=man -DPAGES=a;b
foreach(p IN LISTS PAGES)
  if(NOT EXISTS ${p})
    message(FATAL_ERROR "no page ${p}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING=0
                          ${MAN} --warnings -l ${p}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR out STREQUAL "")
    message(FATAL_ERROR "man -l ${p}: rc ${rc}\n${err}")
  endif()
  string(LENGTH "${out}" n)
  message(STATUS "${p}: ${n} bytes rendered, no warnings")
endforeach()

# Fails when a binary's RPATH or RUNPATH has an empty entry, which makes the
# loader search the current folder for libraries.
#   cmake -DREADELF=<readelf> -DFILES=<file;file...> -P check_run_paths.cmake
set(findings 0)
foreach(file ${FILES})
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc
                  TIMEOUT 20)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${file} failed")
  endif()
  string(REGEX MATCHALL "Library (rpath|runpath): \\[[^]\n]*\\]" paths "${dynamic}")
  foreach(entry ${paths})
    string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" path "${entry}")
    message(STATUS "${file}: ${path}")
    if(path STREQUAL "" OR path MATCHES "(^:|::|:$)")
      message(SEVERE_ERROR "${file}: empty entry in run path [${path}]")
      math(EXPR findings "${findings} + 1")
    endif()
  endforeach()
endforeach()
if(findings GREATER 0)
  message(FATAL_ERROR "${findings} run paths with empty entries")
endif()

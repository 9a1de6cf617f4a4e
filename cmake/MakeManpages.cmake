# Run by the build (cmake -P): the manual page of one program, made by
# help2man from its --help and --version, and for a program with
# subcommands one page more per subcommand (PROGRAM-SUBCOMMAND(1)), made
# from "PROGRAM SUBCOMMAND --help" through a tiny wrapper script.
#   -DHELP2MAN= -DPROGRAM=<path> -DNAME= -DSUMMARY= -DINCLUDE=<h2m> -DVERSION=
#   -DOUT=<folder of the pages> -DWORK=<scratch folder> -DSTAMP=<file>
#   [-DEMULATOR=<command line>]: a cross build's programs run through it
function(help2man output program)
  execute_process(
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 ${ARGN}
            --output=${output} ${program}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "help2man ${program}: ${failed}")
  endif()
endfunction()

# A shell script that runs COMMAND with the script's own arguments.
function(write_wrapper path command)
  file(WRITE ${path} "#!/bin/sh\nexec ${command} \"$@\"\n")
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# A cross build's program runs through the emulator, by a wrapper of the
# program's own name (help2man takes the name from the file).
set(run ${PROGRAM})
if(EMULATOR)
  set(run ${WORK}/emulated/${NAME})
  file(MAKE_DIRECTORY ${WORK}/emulated)
  write_wrapper(${run} "${EMULATOR} '${PROGRAM}'")
endif()

execute_process(COMMAND ${run} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} --help: ${failed}")
endif()
# "Subcommands:" then one line per subcommand, "  name   summary", up to a
# blank line.
set(subcommands)
if(help MATCHES "\nSubcommands:\n(.*)")
  string(REGEX REPLACE "\n\n.*" "" block "${CMAKE_MATCH_1}")
  string(REPLACE "\n" ";" lines "${block}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([a-z][a-z0-9-]*)  +(.+)$")
      list(APPEND subcommands "${CMAKE_MATCH_1}")
      set(summary_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()

file(MAKE_DIRECTORY ${OUT} ${WORK})
set(see_also "[SEE ALSO]\n")
foreach(sub IN LISTS subcommands)
  set(wrapper ${WORK}/${NAME}-${sub})
  write_wrapper(${wrapper} "'${run}' ${sub}")
  set(sub_include ${WORK}/${NAME}-${sub}.h2m)
  string(REPLACE "-" "\\-" name_roff "${NAME}")
  file(WRITE ${sub_include} "[SEE ALSO]\n.BR ${name_roff} (1)\n")
  help2man(${OUT}/${NAME}-${sub}.1 ${wrapper} --version-string=${VERSION}
           "--name=${summary_${sub}}" --include=${sub_include})
  string(REPLACE "-" "\\-" sub_roff "${NAME}-${sub}")
  string(APPEND see_also ".BR ${sub_roff} (1),\n")
endforeach()
# The subcommands' pages come first in SEE ALSO, each with its comma, then
# the program's own list.
set(includes)
if(subcommands)
  file(WRITE ${WORK}/${NAME}-subcommands.h2m "${see_also}")
  list(APPEND includes --include=${WORK}/${NAME}-subcommands.h2m)
endif()
list(APPEND includes --include=${INCLUDE})
help2man(${OUT}/${NAME}.1 ${run} "--name=${SUMMARY}" ${includes})
file(WRITE ${STAMP} "${subcommands}\n")

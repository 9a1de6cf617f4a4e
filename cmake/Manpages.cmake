# Manual pages of the programs, made by help2man from each program's own
# --help and --version, so that a page cannot drift from the program. The
# sections help2man cannot know (examples, files, see also) come from
# man/<program>.h2m. The programs run from the build tree while building, so
# this is for native builds (the Debian package turns it on).
option(QUENTAR_MANPAGES "Build and install manual pages of the programs (needs help2man)" OFF)
if(NOT QUENTAR_MANPAGES)
  return()
endif()
find_program(QUENTAR_HELP2MAN help2man REQUIRED)
mark_as_advanced(QUENTAR_HELP2MAN)

# program, one-line description for the NAME section
set(quentar_man_pages
    "quentar|look at a Quentar solar charge controller, script it and log it"
    "quentar-sim|simulated Quentar charge controller, a Modbus/TCP server"
    "quentard|monitoring service for one Quentar charge controller")
set(quentar_man_outputs)
foreach(entry IN LISTS quentar_man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 summary)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(include ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${QUENTAR_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${summary} --include=${include} --output=${page} $<TARGET_FILE:${program}>
    DEPENDS ${program} ${include}
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  list(APPEND quentar_man_outputs ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(quentar-manpages ALL DEPENDS ${quentar_man_outputs})

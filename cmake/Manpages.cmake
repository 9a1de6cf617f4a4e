# Manual pages of the programs, made by help2man from each program's own
# --help and --version, so that a page cannot drift from the program. The
# sections help2man cannot know (examples, files, see also) come from
# man/<program>.h2m. The programs run from the build tree while building;
# in a cross build through CMAKE_CROSSCOMPILING_EMULATOR (the Debian package
# turns the pages on, and its cross build names qemu-user-static).
option(QUENTAR_MANPAGES "Build and install manual pages of the programs (needs help2man)" OFF)
if(NOT QUENTAR_MANPAGES)
  return()
endif()
find_program(QUENTAR_HELP2MAN help2man REQUIRED)
mark_as_advanced(QUENTAR_HELP2MAN)
set(quentar_man_emulator)
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "QUENTAR_MANPAGES in a cross build needs CMAKE_CROSSCOMPILING_EMULATOR")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " quentar_man_emulator)
endif()

# program, one-line description for the NAME section
set(quentar_man_pages
    "quentar|look at a Quentar solar charge controller, script it and log it"
    "quentar-sim|simulated Quentar charge controller, a Modbus/TCP server"
    "quentard|monitoring service for one Quentar charge controller")
set(quentar_man_stamps)
foreach(entry IN LISTS quentar_man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 summary)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(include ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
  set(stamp ${PROJECT_BINARY_DIR}/man-work/${program}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${QUENTAR_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${program}>
            -DNAME=${program} -DSUMMARY=${summary} -DINCLUDE=${include}
            -DVERSION=${PROJECT_VERSION} -DOUT=${PROJECT_BINARY_DIR}/man
            -DWORK=${PROJECT_BINARY_DIR}/man-work -DSTAMP=${stamp}
            "-DEMULATOR=${quentar_man_emulator}"
            -P ${CMAKE_CURRENT_LIST_DIR}/MakeManpages.cmake
    DEPENDS ${program} ${include} ${CMAKE_CURRENT_LIST_DIR}/MakeManpages.cmake
    COMMENT "Manual pages of ${program}"
    VERBATIM)
  list(APPEND quentar_man_stamps ${stamp})
endforeach()
add_custom_target(quentar-manpages ALL DEPENDS ${quentar_man_stamps})
# Which pages there are (one per subcommand too) is known once built.
install(DIRECTORY ${PROJECT_BINARY_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  FILES_MATCHING PATTERN "*.1")

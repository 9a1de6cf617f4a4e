# quentar_install_rewritten(FILE file DESTINATION dir OLD text NEW path)
# Installs `file` into `dir` with every `text` replaced by `path` made
# absolute under the prefix installed to. That prefix is known only while
# installing (`cmake --install --prefix DIR`, CPack's /usr), so the file is
# written then, into a staging file of its own per destination.
function(quentar_install_rewritten)
  cmake_parse_arguments(arg "" "FILE;DESTINATION;OLD;NEW" "" ${ARGN})
  foreach(name DESTINATION NEW)
    if(NOT IS_ABSOLUTE "${arg_${name}}")
      set(arg_${name} "\${CMAKE_INSTALL_PREFIX}/${arg_${name}}")
    endif()
  endforeach()
  get_filename_component(source "${arg_FILE}" ABSOLUTE)
  get_filename_component(name "${arg_FILE}" NAME)
  string(CONFIGURE [[
    get_filename_component(_quentar_new "@arg_NEW@" ABSOLUTE)
    string(MD5 _quentar_tag "$ENV{DESTDIR}|${_quentar_new}")
    set(_quentar_staged "@CMAKE_CURRENT_BINARY_DIR@/rewritten/${_quentar_tag}/@name@")
    file(READ "@source@" _quentar_text)
    string(REPLACE "@arg_OLD@" "${_quentar_new}" _quentar_text "${_quentar_text}")
    file(WRITE "${_quentar_staged}" "${_quentar_text}")
    file(INSTALL DESTINATION "@arg_DESTINATION@" TYPE FILE FILES "${_quentar_staged}")
  ]] code @ONLY)
  install(CODE "${code}")
endfunction()

# What `cmake --install` puts in place: the hub binary, stripped (the debug information stays
# in the build tree), the README, the licence and a systemd unit.
#
#   <prefix>/bin/vostrel
#   <prefix>/share/doc/vostrel/README.md, LICENSE
#   <prefix>/lib/systemd/system/vostrel.service   (VOSTREL_SYSTEMD_UNIT_DIR)
#
# The unit names the binary's installed path, so it is written at install time: a prefix given
# to `cmake --install --prefix` then lands in it too. DESTDIR stages the whole tree elsewhere.
include(GNUInstallDirs)

option(VOSTREL_INSTALL_STRIP "Strip the installed binary" ON)
set(VOSTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix unless absolute")

if(VOSTREL_INSTALL_STRIP)
  # The rule install(TARGETS) writes strips when this is set, as `cmake --install --strip` does.
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS vostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(CODE "
  function(vostrel_full dir out)
    if(IS_ABSOLUTE \"\${dir}\")
      set(\${out} \"\${dir}\" PARENT_SCOPE)
    else()
      set(\${out} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\" PARENT_SCOPE)
    endif()
  endfunction()
  vostrel_full(\"${CMAKE_INSTALL_BINDIR}\" VOSTREL_BINDIR)
  vostrel_full(\"${CMAKE_INSTALL_DOCDIR}\" VOSTREL_DOCDIR)
  vostrel_full(\"${VOSTREL_SYSTEMD_UNIT_DIR}\" VOSTREL_UNITDIR)
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vostrel.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/vostrel.service\" @ONLY)
  file(INSTALL DESTINATION \"\${VOSTREL_UNITDIR}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/vostrel.service\")
")

install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

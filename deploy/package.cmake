# The Debian package (`cpack -G DEB` in a build tree): vostrel_<version>_<arch>.deb with what
# `cmake --install` puts in place under /usr, and on top, for the package alone, the settings
# file /etc/default/vostrel (a conffile, readable by root only), the copyright file, and the
# maintainer scripts that make the system user and enable the unit (deploy/debian/).
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target vostrel
#   cpack -G DEB --config build-release/CPackConfig.cmake -B build-release/package
set(VOSTREL_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

# Component "debian" is not part of a plain `cmake --install`, which must never write /etc.
install(FILES ${VOSTREL_DEBIAN_DIR}/default DESTINATION /etc/default RENAME vostrel
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${VOSTREL_DEBIAN_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME vostrel)
set(CPACK_PACKAGE_VENDOR "The vostrel developers")
set(CPACK_PACKAGE_CONTACT "The vostrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebRTC signalling hub")
set(CPACK_PACKAGE_DESCRIPTION "Peers open a WebSocket, announce themselves into named networks, learn
of each other and pass offers, answers and ICE candidates through the hub
until their direct connections stand. Hubs form a mesh over bootstrap links
or a cluster over NATS. Runs as the systemd service vostrel, configured in
/etc/default/vostrel.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install rules run with CMAKE_INSTALL_PREFIX=/usr and the staging tree as DESTDIR, so the
# unit names /usr/bin/vostrel rather than the staging path.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

# Both components in one package.
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages from dpkg-shlibdeps; adduser for the system user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${VOSTREL_DEBIAN_DIR}/conffiles;${VOSTREL_DEBIAN_DIR}/postinst;${VOSTREL_DEBIAN_DIR}/prerm;${VOSTREL_DEBIAN_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

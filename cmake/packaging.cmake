# Install rules and Debian packages.
#
# Three components, one package each:
#   plugin  -> libsybquenda  the plug-in, in a private directory (it is loaded
#                            by path, never linked, so it stays out of the
#                            linker's search path and needs no soname)
#   mover   -> quenda-mover  the data mover, its systemd unit, an example
#                            configuration, a system user and its directories
#   host    -> sybhost       the Backup Server stand-in
#
# `cmake --install` uses the same rules for sites that do not use packages:
# under the prefix /usr, configuration goes to /etc and the unit to
# /lib/systemd/system, as a package puts them; under any other prefix both
# stay inside the prefix, and the unit names the binary where it was put.
include(GNUInstallDirs)

set(SQ_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(SQ_DEBIAN_DIR ${SQ_DIST_DIR}/debian)
set(SQ_PACKAGE_MAINTAINER "libSybQuenda developers <sybquenda@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(SQ_PLUGIN_INSTALL_DIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/sybquenda" CACHE STRING
      "Directory of the installed plug-in, relative to the prefix")
else()
  set(SQ_PLUGIN_INSTALL_DIR "lib/sybquenda" CACHE STRING "Directory of the installed plug-in, relative to the prefix")
endif()

find_program(SQ_GZIP gzip)
set(SQ_PKG_BUILD ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${SQ_PKG_BUILD})

# Manual pages and the changelog ship compressed, reproducibly (-n: no name
# or time stamp inside).
set(SQ_MAN_PAGES)
foreach(page libSybQuenda.7 quenda-mover.8 sybhost.1)
  set(out ${SQ_PKG_BUILD}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${SQ_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND SQ_MAN_PAGES ${out})
endforeach()
add_custom_command(OUTPUT ${SQ_PKG_BUILD}/changelog.gz
  COMMAND ${SQ_GZIP} -9n -c ${SQ_DEBIAN_DIR}/changelog > ${SQ_PKG_BUILD}/changelog.gz
  DEPENDS ${SQ_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(sq_package_files ALL DEPENDS ${SQ_MAN_PAGES} ${SQ_PKG_BUILD}/changelog.gz)

set(SQ_READ_ONLY OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Documentation every package carries under /usr/share/doc/<package>.
function(sq_install_package_docs component package)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${SQ_DEBIAN_DIR}/copyright ${SQ_PKG_BUILD}/changelog.gz
          DESTINATION ${docdir} PERMISSIONS ${SQ_READ_ONLY} COMPONENT ${component})
  if(EXISTS ${SQ_DEBIAN_DIR}/${package}.lintian-overrides)
    install(FILES ${SQ_DEBIAN_DIR}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            PERMISSIONS ${SQ_READ_ONLY} COMPONENT ${component})
  endif()
endfunction()

# The plug-in: read-only like every shared object Debian installs.
install(TARGETS SybQuenda LIBRARY DESTINATION ${SQ_PLUGIN_INSTALL_DIR}
        PERMISSIONS ${SQ_READ_ONLY} COMPONENT plugin)
install(FILES ${SQ_PKG_BUILD}/libSybQuenda.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7
        PERMISSIONS ${SQ_READ_ONLY} COMPONENT plugin)
install(FILES ${SQ_DEBIAN_DIR}/README.plugin DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libsybquenda
        RENAME README PERMISSIONS ${SQ_READ_ONLY} COMPONENT plugin)
sq_install_package_docs(plugin libsybquenda)
set(SQ_PACKAGE_COMPONENTS plugin)

if(TARGET sybhost)
  install(TARGETS sybhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  install(FILES ${SQ_PKG_BUILD}/sybhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          PERMISSIONS ${SQ_READ_ONLY} COMPONENT host)
  sq_install_package_docs(host sybhost)
  list(APPEND SQ_PACKAGE_COMPONENTS host)
endif()

if(TARGET quenda-mover)
  install(TARGETS quenda-mover RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT mover)
  install(FILES ${SQ_PKG_BUILD}/quenda-mover.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          PERMISSIONS ${SQ_READ_ONLY} COMPONENT mover)
  sq_install_package_docs(mover quenda-mover)
  # Where /etc and the unit go depends on the prefix given at install time
  # (`cmake --install --prefix`, or CPack's /usr), so it is decided then.
  install(CODE "
    set(sq_unit_src \"${SQ_DIST_DIR}/quenda-mover.service\")
    set(sq_conf_src \"${SQ_DIST_DIR}/quenda-mover.conf\")
    set(sq_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
    string(REGEX REPLACE \"[^A-Za-z0-9_.-]\" \"_\" sq_stage \"unit\${CMAKE_INSTALL_PREFIX}\")
    set(sq_stage \"${SQ_PKG_BUILD}/\${sq_stage}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(sq_etc /etc)
      set(sq_unitdir /lib/systemd/system)
    else()
      set(sq_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
      set(sq_unitdir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    # The unit names the binary and the configuration by their packaged
    # paths; an install elsewhere gets a unit that names where they went.
    file(READ \"\${sq_unit_src}\" sq_unit)
    string(REPLACE \"/usr/sbin/quenda-mover\" \"\${CMAKE_INSTALL_PREFIX}/\${sq_sbindir}/quenda-mover\" sq_unit \"\${sq_unit}\")
    string(REPLACE \"/etc/quenda-mover/\" \"\${sq_etc}/quenda-mover/\" sq_unit \"\${sq_unit}\")
    file(MAKE_DIRECTORY \"\${sq_stage}\")
    file(WRITE \"\${sq_stage}/quenda-mover.service\" \"\${sq_unit}\")
    file(INSTALL DESTINATION \"\${sq_unitdir}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"\${sq_stage}/quenda-mover.service\")
    file(INSTALL DESTINATION \"\${sq_etc}/quenda-mover\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"\${sq_conf_src}\")
  " COMPONENT mover)
  list(APPEND SQ_PACKAGE_COMPONENTS mover)
endif()

# Debian packages: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sybquenda)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libSybQuenda developers")
set(CPACK_PACKAGE_CONTACT ${SQ_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules above place /etc and the unit themselves, from the
# prefix they see; this hands them /usr with the staging area as DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${SQ_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME libsybquenda)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "Quenda plug-in for the Sybase ASE Backup Server
The Sybase Backup Server loads this library to dump and load databases
through the Quenda backup product: each stripe is relayed over TCP to the
Quenda data mover, or, with -disk in its argument string, written to dump
files on local disk with a metadata file committed when the stripe ends well.
.
The library is installed in a private directory; README in its
documentation directory says how a site makes it visible to the Backup
Server. It needs nothing beyond the C library.")

set(CPACK_DEBIAN_MOVER_PACKAGE_NAME quenda-mover)
set(CPACK_DEBIAN_MOVER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_MOVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_MOVER_PACKAGE_CONTROL_EXTRA
  ${SQ_DEBIAN_DIR}/quenda-mover/postinst ${SQ_DEBIAN_DIR}/quenda-mover/prerm
  ${SQ_DEBIAN_DIR}/quenda-mover/postrm ${SQ_DEBIAN_DIR}/quenda-mover/conffiles)
set(CPACK_DEBIAN_MOVER_DESCRIPTION "reference data mover for the Quenda Sybase plug-in
quenda-mover speaks the data mover's side of the Quenda plug-in's protocol:
it stores the dump stripes that the plug-in sends and serves them back for
loads, so that a site can test its Backup Server set-up without the
product's own data mover.
.
The package installs a systemd unit (not enabled), a system user and a
store directory that only that user can read.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME sybhost)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION database)
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "libsybquenda")
set(CPACK_DEBIAN_HOST_DESCRIPTION "stand-in for the Sybase Backup Server that drives its plug-ins
sybhost loads a Backup Server plug-in and calls its entry points in the
Backup Server's order, one process per stripe, so that dumps and loads
through the plug-in can be run and checked on a machine without Sybase.")

include(CPack)

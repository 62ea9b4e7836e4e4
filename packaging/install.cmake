# Where `cmake --install` and the Debian package put things: the usual
# GNUInstallDirs paths, with the documentation under the package's name.
# Included from the top CMakeLists.txt before the programs' folders, so that
# the switch below takes effect before their install rules run.
set(QRW_PACKAGE_NAME quarrow-partner-tools)
set(CMAKE_INSTALL_DOCDIR "share/doc/${QRW_PACKAGE_NAME}"
    CACHE PATH "Documentation root (DATAROOTDIR/doc/${QRW_PACKAGE_NAME})")
include(GNUInstallDirs)

# The programs carry their debugging symbols in the build tree only: an
# install strips them (about 84 MB down to 3.6 MB for the five) unless
# QRW_INSTALL_STRIP is switched off.
option(QRW_INSTALL_STRIP "Strip the programs when they are installed" ON)
if(QRW_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()

set(QRW_PROGRAMS qrw_validate qrw_upload qrw_list qrw_download qrw_delete)

# The documents keep the folders they have in the source tree, so that the
# README's links (docs/install.md, examples/...) lead to them where it is
# installed too.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md ${CMAKE_SOURCE_DIR}/docs/troubleshooting.md
              ${CMAKE_SOURCE_DIR}/docs/storage-tools.md ${CMAKE_SOURCE_DIR}/docs/json-output.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CMAKE_SOURCE_DIR}/examples/quarrow_partner.conf.sample
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

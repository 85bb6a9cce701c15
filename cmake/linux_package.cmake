# Installation on Linux, and the two Linux downloads CPack makes:
#   cpack -G TGZ   in a build configured with -DPLOMEK_STATIC=ON:
#                  plomek-VERSION-linux-x86_64.tar.gz, one folder holding
#                  both programs, their pages, a README for users, LICENSE
#   cpack -G DEB   in a Release build (not static): plomek_VERSION_amd64.deb
# Each download installs a component of its own, outside a plain
# `cmake --install`, which puts the programs and the pages under the prefix.
include(GNUInstallDirs)
install(TARGETS plomek plomek-set RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES plomek.1 plomek-set.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The tarball: everything in its one folder, for a user who unpacks it and
# runs ./plomek there or copies the programs where they like.
install(TARGETS plomek plomek-set RUNTIME DESTINATION .
  COMPONENT linux_archive EXCLUDE_FROM_ALL)
install(FILES plomek.1 plomek-set.1 LICENSE DESTINATION .
  COMPONENT linux_archive EXCLUDE_FROM_ALL)
install(FILES packaging/README-linux.txt DESTINATION . RENAME README
  COMPONENT linux_archive EXCLUDE_FROM_ALL)

# The Debian package: pages and changelog compressed as Debian's tools
# compress them (-n: no name or time stamp, so the bytes are reproducible),
# the copyright in the machine-readable form.
find_program(PLOMEK_GZIP gzip)
if(PLOMEK_GZIP)
  set(PLOMEK_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
  set(PLOMEK_DEB_FILES)
  foreach(source plomek.1 plomek-set.1 packaging/debian/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${PLOMEK_DEB_DIR}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${PLOMEK_DEB_DIR}/${name}
      COMMAND ${PLOMEK_GZIP} -9nf ${PLOMEK_DEB_DIR}/${name}
      DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
    list(APPEND PLOMEK_DEB_FILES ${PLOMEK_DEB_DIR}/${name}.gz)
  endforeach()
  add_custom_target(plomek_debian_files ALL DEPENDS ${PLOMEK_DEB_FILES})
  install(TARGETS plomek plomek-set RUNTIME DESTINATION bin
    COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PLOMEK_DEB_DIR}/plomek.1.gz ${PLOMEK_DEB_DIR}/plomek-set.1.gz
    DESTINATION share/man/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/debian/copyright ${PLOMEK_DEB_DIR}/changelog.gz
    DESTINATION share/doc/plomek COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME plomek)
set(CPACK_PACKAGE_VENDOR "the plomek authors")
set(CPACK_PACKAGE_CONTACT "The plomek authors <plomek@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check and repair serial (.SER) files")
# Debian shows the description as it stands: lines within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "plomek walks the records of a serial (.SER) file volume by volume,
checks each volume header, counts objects and items, and repairs in
place an item record whose tag is damaged. It changes exactly the bytes
it reports, and nothing else.

plomek-set does the same over volumes held as files, named on its
command line, with no prompt; its --check option writes nothing. A
volume may also be a raw disk image (a FAT12, FAT16 or FAT32 floppy or
hard disk image, with or without a partition table): the serial file is
read and repaired inside it through its clusters, without mounting it.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_ARCHIVE_FILE_NAME plomek-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Which component each generator packs, and a guard against a download
# built the wrong way, are decided when cpack runs.
set(PLOMEK_PACKAGE_BUILD_DIR ${CMAKE_BINARY_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/linux_cpack.cmake.in
  ${CMAKE_BINARY_DIR}/linux_cpack.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/linux_cpack.cmake)
include(CPack)

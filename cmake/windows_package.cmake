# The Windows download: a ZIP (cpack, or `cmake --build . --target package`)
# with one folder, plomek-VERSION-win64, holding both exes, a README written
# for Windows users, the license and each manual page as plain text, all
# text with CR LF lines, which every Windows editor shows.
# Pages are formatted with groff where it is installed (the cross build);
# a native build without it ships the rest.
install(TARGETS plomek plomek-set RUNTIME DESTINATION .)
foreach(text packaging/README-windows.txt:README.txt LICENSE:LICENSE.txt)
  string(REPLACE ":" ";" names ${text})
  list(GET names 0 source)
  list(GET names 1 target)
  configure_file(${CMAKE_SOURCE_DIR}/${source} ${CMAKE_BINARY_DIR}/${target} @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/${target} DESTINATION .)
endforeach()

find_program(PLOMEK_GROFF groff)
file(GLOB PLOMEK_MAN_PAGES ${CMAKE_SOURCE_DIR}/*.1)
if(PLOMEK_GROFF)
  set(PLOMEK_MAN_TEXTS)
  foreach(page ${PLOMEK_MAN_PAGES})
    get_filename_component(name ${page} NAME_WE)
    set(text ${CMAKE_BINARY_DIR}/${name}.txt)
    # -c -b -o -u: no escape sequences and no overstriking, only the text.
    add_custom_command(OUTPUT ${text}
      COMMAND sh -c "GROFF_NO_SGR=1 '${PLOMEK_GROFF}' -man -Tascii -P-cbou '${page}' | sed 's/$/\\r/' > '${text}'"
      DEPENDS ${page} VERBATIM)
    list(APPEND PLOMEK_MAN_TEXTS ${text})
  endforeach()
  add_custom_target(plomek_manual_text ALL DEPENDS ${PLOMEK_MAN_TEXTS})
  install(FILES ${PLOMEK_MAN_TEXTS} DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME plomek)
set(CPACK_PACKAGE_FILE_NAME plomek-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES TRUE)
include(CPack)

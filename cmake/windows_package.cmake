# The Windows download: a ZIP (cpack, or `cmake --build . --target package`)
# of the exe, README.md and each manual page as plain text with CR LF lines.
# Pages are formatted with groff where it is installed (the cross build);
# a native build without it ships the exe and README.md.
install(TARGETS plomek plomek-set RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)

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
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES TRUE)
include(CPack)

# The message catalog: tarv.msg compiled with gencat into
# ${CMAKE_BINARY_DIR}/tarv.cat. gencat merges into an existing catalog, so
# the old one is removed first and a deleted message does not linger.
find_program(GENCAT gencat REQUIRED)
set(TARV_CATALOG_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/base/tarv.msg)
set(TARV_CATALOG_FILE ${CMAKE_BINARY_DIR}/tarv.cat)
add_custom_command(
  OUTPUT ${TARV_CATALOG_FILE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${TARV_CATALOG_FILE}
  COMMAND ${GENCAT} ${TARV_CATALOG_FILE} ${TARV_CATALOG_SOURCE}
  DEPENDS ${TARV_CATALOG_SOURCE}
  COMMENT "Compiling the message catalog tarv.cat"
  VERBATIM)
add_custom_target(tarv_catalog ALL DEPENDS ${TARV_CATALOG_FILE})
# Whatever links the runtime gets the catalog built with it.
add_dependencies(tarvex_runtime tarv_catalog)

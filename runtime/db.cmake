# The database layer loads the ODBC driver manager at run time (dlopen); its
# headers come from unixODBC's development package.
find_path(TARVEX_ODBC_INCLUDE sql.h REQUIRED)
target_include_directories(tarvex_runtime PUBLIC ${TARVEX_ODBC_INCLUDE})
target_link_libraries(tarvex_runtime PUBLIC ${CMAKE_DL_LIBS})

# The model routes its lists (a step's machines, a node's machine usages)
# with the list templates of lib/, whose helpers live in tarvex_lib; the two
# static libraries depend on each other.
target_link_libraries(tarvex_runtime PUBLIC tarvex_lib)

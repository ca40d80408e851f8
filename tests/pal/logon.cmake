# The package module the logon tests list in the machine's "Authentication Packages", for the LSA to load.
tw_hidden_shared_library(pal_testauthpkg ${CMAKE_CURRENT_SOURCE_DIR}/logon_package.cpp)
target_link_libraries(pal_testauthpkg PRIVATE pal)
if(TARGET pal_logon_test)
  add_dependencies(pal_logon_test pal_testauthpkg)
endif()

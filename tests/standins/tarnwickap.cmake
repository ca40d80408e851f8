# The package stand-in's test loads it through pal's LSA from the lib directory.
if(TARGET standins_tarnwickap_test)
  add_dependencies(standins_tarnwickap_test tarnwickap)
  target_include_directories(standins_tarnwickap_test PRIVATE ${CMAKE_SOURCE_DIR}/standins/components/tarnwickap)
endif()

# The package client's tests run against the TARNWICKAP stand-in, which pal's LSA loads from the lib directory.
if(TARGET helper_package_test)
  add_dependencies(helper_package_test tarnwickap)
  target_link_libraries(helper_package_test PRIVATE nlohmann_json::nlohmann_json)
  target_include_directories(helper_package_test PRIVATE ${CMAKE_SOURCE_DIR}/standins/components/tarnwickap)
endif()

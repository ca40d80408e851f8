# The older client's programs, stood in for by one small program installed under their three names.
add_executable(legacy_client_double ${CMAKE_CURRENT_SOURCE_DIR}/modules/legacy_client_double.cpp)
if(TARGET helper_legacy_client_test)
  add_dependencies(helper_legacy_client_test legacy_client_double)
endif()

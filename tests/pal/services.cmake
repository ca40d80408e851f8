# The service program the service manager's tests install and start.
add_executable(pal_testservice ${CMAKE_CURRENT_SOURCE_DIR}/modules/test_service.cpp)
target_include_directories(pal_testservice PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures)
target_link_libraries(pal_testservice PRIVATE pal Threads::Threads)
if(TARGET pal_services_test)
  add_dependencies(pal_services_test pal_testservice)
endif()

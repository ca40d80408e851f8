# The service and session commands' test runs winmachine and the service program of the pal tests.
if(TARGET standins_machine_services_test)
  target_link_libraries(standins_machine_services_test PRIVATE twmachine_services)
  add_dependencies(standins_machine_services_test winmachine pal_testservice)
endif()

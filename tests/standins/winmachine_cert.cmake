# winmachine cert import: the test makes its certificates with the machine CA's issuing code.
if(TARGET standins_winmachine_cert_test)
  add_dependencies(standins_winmachine_cert_test winmachine)
  target_link_libraries(standins_winmachine_cert_test PRIVATE twca)
endif()

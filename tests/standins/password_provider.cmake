# Windows' password provider stand-in, created through COM after the machine tool registered it.
if(TARGET standins_password_provider_test)
  target_link_libraries(standins_password_provider_test PRIVATE twmachine password_provider_settings)
  add_dependencies(standins_password_provider_test PasswordProvider)
endif()

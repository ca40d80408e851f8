# winmachine ca create / ca set: the enterprise CA stand-in's state, read back with its library.
if(TARGET standins_enterprise_ca_test)
  add_dependencies(standins_enterprise_ca_test winmachine EnterpriseCA)
  target_link_libraries(standins_enterprise_ca_test PRIVATE twenterpriseca)
endif()

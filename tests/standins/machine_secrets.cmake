# The machine's secrets: the test makes and fills a machine with winmachine, the enterprise CA included.
if(TARGET standins_machine_secrets_test)
  add_dependencies(standins_machine_secrets_test winmachine EnterpriseCA)
endif()

# The programs' refusals of bad input: the test runs each built program.
if(TARGET standins_bad_input_test)
  add_dependencies(standins_bad_input_test logonui identity-server phone_program)
endif()

# The bad-input test runs every program of the bin folder: the whole installable set and the stand-ins it names.
if(TARGET standins_bad_input_test)
  add_dependencies(standins_bad_input_test machine_parts identity-server logonui phone_program fuzz_targets)
endif()

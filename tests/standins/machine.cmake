# The machine tool's test calls the card library and makes card certificates with OpenSSL.
if(TARGET standins_machine_test)
  target_link_libraries(standins_machine_test PRIVATE twmachine_cards OpenSSL::Crypto)
endif()

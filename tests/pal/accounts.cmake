# The accounts tests drive winmachine's account and domain commands in-process.
if(TARGET pal_accounts_test)
  target_link_libraries(pal_accounts_test PRIVATE twmachine_accounts)
endif()

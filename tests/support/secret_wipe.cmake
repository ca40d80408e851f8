# The secret-wipe test watches freed memory (its own operator new and delete) during real HTTPS calls.
if(TARGET support_secret_wipe_test)
  target_link_libraries(support_secret_wipe_test PRIVATE tw_freed_memory_watch identity_server twca)
endif()

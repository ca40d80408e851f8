# The push and remote-unlock threads talk to the identity-server stand-in over real HTTPS (machine CA by twca).
if(TARGET qr_push_unlock_test)
  target_link_libraries(qr_push_unlock_test PRIVATE identity_server twca cpr)
endif()

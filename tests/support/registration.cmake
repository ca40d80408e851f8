# Device registration runs against the identity-server stand-in over real HTTPS, with the machine CA made by twca.
if(TARGET support_device_registration_test)
  target_link_libraries(support_device_registration_test PRIVATE identity_server twca cpr)
endif()

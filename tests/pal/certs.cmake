# The certificate tests make their certificates with OpenSSL.
if(TARGET pal_certs_test)
  target_link_libraries(pal_certs_test PRIVATE OpenSSL::Crypto)
endif()

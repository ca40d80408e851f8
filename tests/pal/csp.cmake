# The CSP tests make the certificates they store on cards with OpenSSL.
if(TARGET pal_csp_test)
  target_link_libraries(pal_csp_test PRIVATE OpenSSL::Crypto)
endif()

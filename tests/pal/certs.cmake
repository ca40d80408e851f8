# The certificate tests (and the certificate dialogs') make their certificates with OpenSSL and the machine CA's issuing code.
foreach(t pal_certs_test pal_certencode_test pal_certstore_test pal_certchain_test pal_certkeys_test pal_cryptui_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE OpenSSL::Crypto twca)
  endif()
endforeach()

# The certificate tests (and the certificate dialogs') make their certificates with OpenSSL and the machine CA's issuing code.
foreach(t pal_certs_test pal_certencode_test pal_certstore_test pal_certchain_test pal_certkeys_test pal_cryptui_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE OpenSSL::Crypto twca)
  endif()
endforeach()
# One context's chains on several threads at once: the chain test also runs under ThreadSanitizer.
if(TARGET pal_certchain_test)
  set_tests_properties(pal_certchain_test PROPERTIES LABELS "pal;tsan")
  add_dependencies(tsan_tests pal_certchain_test)
endif()

# The smart-card library's tests make certificates with the machine CA's issuing code (and OpenSSL where a test
# needs a certificate twca does not make) and seed the TPM virtual smart card through pal.
foreach(t helper_container_test helper_csp_containers_test helper_get_container_test helper_card_probe_test
          helper_certificate_validation_test helper_certificate_diagnostics_test helper_certificate_utilities_test
          helper_card_secrets_test helper_create_certificate_test helper_enrollment_tools_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE twca OpenSSL::Crypto SQLite::SQLite3)
  endif()
endforeach()
# The RID cache is checked against the TARNWICKAP stand-in, which pal's LSA loads from the lib directory.
if(TARGET helper_container_test)
  add_dependencies(helper_container_test tarnwickap)
endif()

# The certificate checks work on a simulated card and on certificates the test CA issues.
if(TARGET qr_certificate_checks_test)
  target_link_libraries(qr_certificate_checks_test PRIVATE twca SQLite::SQLite3 OpenSSL::Crypto)
endif()
# The certificate road runs the real enrolment: the operation service program, the enterprise CA module, and the
# card seeded through pal. Its enrolments are slow under the sanitizers, hence the longer time-out.
if(TARGET qr_certificate_road_test)
  target_link_libraries(qr_certificate_road_test PRIVATE logonui_host twmachine identity_server twca twenterpriseca
    qr_renderer_record phone support tarnwick_cp_helper OpenSSL::Crypto SQLite::SQLite3)
  add_dependencies(qr_certificate_road_test Tarnwick.CP.QR QrRenderer tarnwickap kelvaro-identity-operation EnterpriseCA)
  set_tests_properties(qr_certificate_road_test PROPERTIES TIMEOUT 1800)
endif()

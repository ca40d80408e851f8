# The certificate checks work on a simulated card and on certificates the test CA issues.
if(TARGET qr_certificate_checks_test)
  target_link_libraries(qr_certificate_checks_test PRIVATE twca SQLite::SQLite3 OpenSSL::Crypto)
endif()

# The logon certificate's enrolment runs against the enterprise CA stand-in, whose module pal loads from the lib
# directory, on a card seeded through pal.
if(TARGET helper_enrollment_test)
  add_dependencies(helper_enrollment_test EnterpriseCA)
  target_link_libraries(helper_enrollment_test PRIVATE twenterpriseca twca OpenSSL::Crypto SQLite::SQLite3)
endif()

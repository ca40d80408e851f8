# The CertEnroll tests enrol against the enterprise CA stand-in, whose module pal loads from the lib directory.
if(TARGET helper_certenroll_test)
  add_dependencies(helper_certenroll_test EnterpriseCA)
  target_link_libraries(helper_certenroll_test PRIVATE twenterpriseca OpenSSL::Crypto)
endif()

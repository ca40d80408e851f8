# The installer's exports are called in the built QR provider library; the stored credential goes to the TARNWICKAP
# stand-in, which pal's LSA loads from the lib directory.
if(TARGET helper_installer_exports_test)
  add_dependencies(helper_installer_exports_test Tarnwick.CP.QR tarnwickap)
  target_link_libraries(helper_installer_exports_test PRIVATE twca OpenSSL::Crypto SQLite::SQLite3)
endif()

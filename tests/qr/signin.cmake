# The sign-in scenarios add the phone to what the host test links.
if(TARGET qr_signin_test)
  target_link_libraries(qr_signin_test PRIVATE logonui_host twmachine identity_server twca qr_renderer_record phone identity_service support)
  add_dependencies(qr_signin_test Tarnwick.CP.QR QrRenderer tarnwickap)
endif()

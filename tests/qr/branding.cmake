# The branding scenario runs the service's branding download in the test process, then the tile in the host.
if(TARGET qr_branding_test)
  target_link_libraries(qr_branding_test PRIVATE logonui_host twmachine identity_server twca qr_renderer_record identity_service support)
  add_dependencies(qr_branding_test Tarnwick.CP.QR QrRenderer tarnwickap)
endif()

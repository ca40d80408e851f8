# The host test loads the built tile, renderer and package through the machine's registry.
if(TARGET qr_logonui_qr_test)
  target_link_libraries(qr_logonui_qr_test PRIVATE logonui_host twmachine identity_server twca qr_renderer_record)
  add_dependencies(qr_logonui_qr_test Tarnwick.CP.QR QrRenderer tarnwickap)
endif()

# The QR renderer component's test creates it through COM, decodes its PNGs and compares them with
# libqrencode's own matrix.
if(TARGET standins_qr_renderer_test)
  target_link_libraries(standins_qr_renderer_test PRIVATE qr_renderer_record PkgConfig::QRENCODE PNG::PNG)
  target_include_directories(standins_qr_renderer_test PRIVATE ${CMAKE_SOURCE_DIR}/standins/components/qr-renderer)
  add_dependencies(standins_qr_renderer_test QrRenderer)
endif()
# `winmachine register` installs the component from the build's lib folder by default.
if(TARGET standins_machine_test)
  add_dependencies(standins_machine_test QrRenderer)
endif()

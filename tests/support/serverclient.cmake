# The server client and message id tests talk to the identity-server stand-in over real HTTPS, with the
# machine CA made by twca.
foreach(t support_api_client_test support_message_id_test)
  target_link_libraries(${t} PRIVATE identity_server twca)
endforeach()
# The message id check's replay guard is raced by threads and processes; it also runs under ThreadSanitizer.
set_tests_properties(support_message_id_test PROPERTIES LABELS "support;tsan")
add_dependencies(tsan_tests support_message_id_test)

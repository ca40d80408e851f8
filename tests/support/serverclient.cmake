# The server client and message id tests talk to the identity-server stand-in over real HTTPS, with the
# machine CA made by twca.
foreach(t support_api_client_test support_message_id_test)
  target_link_libraries(${t} PRIVATE identity_server twca)
endforeach()

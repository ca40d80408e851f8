# The offline-code client test runs the broker stand-in in-process and as the program offline-broker.
target_link_libraries(support_offline_client_test PRIVATE offline_broker)
add_dependencies(support_offline_client_test offline-broker)

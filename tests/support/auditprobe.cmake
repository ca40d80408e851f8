# The network probe test talks to the identity-server stand-in over real HTTPS, with the machine CA made by twca.
target_link_libraries(support_network_probe_test PRIVATE identity_server twca)
# A stand-in Network List Manager, registered by the probe test as an in-process COM server.
tw_hidden_shared_library(fake_nlm_module ${CMAKE_CURRENT_SOURCE_DIR}/modules/fake_nlm_module.cpp)
target_link_libraries(fake_nlm_module PRIVATE pal standin_class_factory standin_text)
add_dependencies(support_network_probe_test fake_nlm_module)

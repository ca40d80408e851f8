# The identity-server stand-in's routes for the identity service, reached through the cpr stand-in.
if(TARGET standins_identity_service_routes_test)
  target_link_libraries(standins_identity_service_routes_test PRIVATE identity_server twca cpr)
endif()

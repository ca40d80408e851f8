# Every server call of the support library goes through cpr (over libcurl).
target_link_libraries(support PUBLIC cpr)

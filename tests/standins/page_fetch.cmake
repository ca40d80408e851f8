# The stand-in browsers' page loading, reached directly.
if(TARGET standins_page_fetch_test)
  target_link_libraries(standins_page_fetch_test PRIVATE web_browser_pages)
endif()

# The window test program carries an icon group 32512 of its own, as an application's icon would be.
if(TARGET pal_window_test)
  tw_add_resources(pal_window_test RT_GROUP_ICON 32512 modules/res/a.bin)
endif()

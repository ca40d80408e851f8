# The diagnostics test program carries a message table (ids 100, 101 and 0x300) as its own resource.
tw_add_resources(pal_diagnostics_test RT_MESSAGETABLE 1 modules/res/msgtable.bin)

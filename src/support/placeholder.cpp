namespace tw_support_placeholder {}

# Mail addresses as the console's mail settings check them.
if(TARGET varnel_address_check)
  nimbrel_fuzz(address_check LIBS varnel_address_check)
endif()

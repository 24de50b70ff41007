# The operation frame of the messaging library, with the API log off and on.
if(TARGET fennor_core)
  nimbrel_bench(messaging_frame LIBS fennor_core)
endif()

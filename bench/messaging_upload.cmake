# A message component of 10 MB uploaded to the voice-mail stand-in on
# loopback: unconverted, converted while sending, and through a temporary
# file.
if(TARGET fennor_core AND TARGET vmsim_core)
  nimbrel_bench(messaging_upload LIBS fennor_core vmsim_core)
endif()

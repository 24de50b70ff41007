# A message component copied from the voice-mail stand-in on loopback, as
# stored and converted here.
if(TARGET fennor_core AND TARGET vmsim_core)
  nimbrel_bench(messaging_component LIBS fennor_core vmsim_core)
endif()

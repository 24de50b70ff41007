# Replies of the voice-mail messaging server, decoded and rendered into the
# XML trace as the trace build does after every successful call.
if(TARGET dravik_core)
  nimbrel_fuzz(messaging_trace LIBS dravik_core)
endif()

# Event datagrams of the voice-mail server, as the messaging library's
# event poll takes them off its socket (any sender may reach it).
if(TARGET fennor_core)
  nimbrel_fuzz(event_datagram LIBS fennor_core nimbrel_net nimbrel_files)
endif()

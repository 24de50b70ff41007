# Replies of the voice-mail messaging server, decoded as every response type.
if(TARGET vomax_protocol)
  nimbrel_fuzz(messaging_reply LIBS vomax_protocol)
endif()

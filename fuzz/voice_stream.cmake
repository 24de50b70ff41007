# The decode loop over voice data as messages and files deliver it.
if(TARGET voice_codec)
  nimbrel_fuzz(voice_stream LIBS voice_codec)
endif()

# Frames of the compressed voice stream, as a server or a file delivers them.
if(TARGET voice_codec)
  nimbrel_fuzz(voice_frame LIBS voice_codec)
endif()

# Encoding and decoding the compressed voice stream.
if(TARGET voice_codec)
  nimbrel_bench(voice_codec LIBS voice_codec)
endif()

# Encoding and decoding the compressed voice stream, and whole files
# converted through the messaging library's local converter.
if(TARGET voice_codec AND TARGET fennor_core)
  nimbrel_bench(voice_codec LIBS voice_codec fennor_core)
endif()

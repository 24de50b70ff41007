# WAVE headers of the files callers hand to the conversions.
if(TARGET fennor_core)
  nimbrel_fuzz(wave_header LIBS fennor_core)
endif()

# The trace build's XML trace: rendering the two largest responses, and
# eight threads tracing their calls into one file.
if(TARGET dravik_core)
  nimbrel_bench(messaging_trace LIBS dravik_core)
endif()

# Unpacking a call vector's packed steps, as a trigger message delivers them.
if(TARGET trellum_core)
  nimbrel_bench(vector_unpack LIBS trellum_core)
endif()

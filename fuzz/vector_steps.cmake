nimbrel_fuzz(vector_steps LIBS trellum_core)

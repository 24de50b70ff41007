nimbrel_fuzz(pbx_history LIBS kestra_core)

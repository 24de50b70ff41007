nimbrel_fuzz(pbx_receive LIBS kestra_core)

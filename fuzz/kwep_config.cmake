nimbrel_fuzz(kwep_config LIBS varnel_kwep)

nimbrel_fuzz(config_text LIBS Zandor nimbrel_ini)

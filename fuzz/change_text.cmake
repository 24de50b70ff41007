nimbrel_fuzz(change_text LIBS Zandor)

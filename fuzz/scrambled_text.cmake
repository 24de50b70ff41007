nimbrel_fuzz(scrambled_text LIBS Zandor)

nimbrel_bench(change_text LIBS Zandor)

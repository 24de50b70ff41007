nimbrel_fuzz(vomax_entry_line LIBS prunel_core)

nimbrel_fuzz(trigger_message LIBS trellum_core)

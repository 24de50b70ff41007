nimbrel_fuzz(trigger_reply LIBS Kwep)

nimbrel_fuzz(orb_args LIBS nimbrel_orb)

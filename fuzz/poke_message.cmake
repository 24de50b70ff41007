nimbrel_fuzz(poke_message LIBS sarvic_core)

nimbrel_fuzz(ldap_names LIBS trellum_core)

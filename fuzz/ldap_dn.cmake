nimbrel_fuzz(ldap_dn LIBS trellum_core)

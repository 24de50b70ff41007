# Needs a private slapd, which the test-support library starts.
if(TARGET nimbrel_testsupport AND TARGET trellum_core)
  nimbrel_bench(ldap_full_sync LIBS trellum_core nimbrel_testsupport)
  target_compile_definitions(ldap_full_sync_bench PRIVATE
    NIMBREL_LDAP_SCHEMA="${CMAKE_SOURCE_DIR}/drivers/ldap/schema/nimbrel.schema")
endif()

# Runs its own slapd with the test fixtures' sources, compiled in, so that
# it builds without the test-support library too.
if(TARGET trellum_core)
  nimbrel_bench(ldap_full_sync LIBS trellum_core Threads::Threads)
  target_sources(ldap_full_sync_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/slapd.cc ${CMAKE_SOURCE_DIR}/tests/support/child_process.cc
    ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cc ${CMAKE_SOURCE_DIR}/tests/support/free_port.cc)
  target_include_directories(ldap_full_sync_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  nimbrel_path_definitions(ldap_full_sync_bench PRIVATE
    NIMBREL_LDAP_SCHEMA="${CMAKE_SOURCE_DIR}/drivers/ldap/schema/nimbrel.schema")
endif()

# The list file and the DSM files that Migrate In reads from the extract folder.
if(TARGET varnel_migration)
  nimbrel_fuzz(dsm_migration_files LIBS varnel_migration)
endif()

nimbrel_fuzz(record_log LIBS nimbrel_files)

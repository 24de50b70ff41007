# Server log entries as the console's message log viewer splits them.
if(TARGET varnel_log_entry)
  nimbrel_fuzz(log_entry LIBS varnel_log_entry)
endif()

nimbrel_fuzz(log_spec LIBS nimbrel_server)

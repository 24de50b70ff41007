nimbrel_fuzz(log_option LIBS nimbrel_server)

if(TARGET varnel_config)
  nimbrel_bench(console_config_text LIBS varnel_config)
endif()

# The console's message log viewer with a 50 MB server log: the rows of the
# list, and the whole file in the full view, on Qt's offscreen platform.
if(TARGET varnel_log_tools)
  nimbrel_bench(console_log_load LIBS varnel_log_tools)
endif()

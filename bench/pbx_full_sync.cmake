# The switch driver's full synchronisation and one update against the
# switch stand-in, beside a plain client sending the same commands.
if(TARGET kestra_core AND TARGET pbx_stand_in_core)
  nimbrel_bench(pbx_full_sync LIBS kestra_core pbx_stand_in_core Threads::Threads)
endif()

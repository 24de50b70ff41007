# The switch driver's change notifications, from the stand-in's history
# records to the notifications the driver hands its host.
if(TARGET kestra_core AND TARGET pbx_stand_in_core)
  nimbrel_bench(pbx_notifications LIBS kestra_core pbx_stand_in_core Threads::Threads)
endif()

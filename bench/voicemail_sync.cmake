# The voice-mail driver's full synchronisation against the voice-mail
# stand-in, beside a plain messaging client making the same calls, and the
# time from a change on the server to the driver's notification.
if(TARGET prunel_core AND TARGET vmsim_core)
  nimbrel_bench(voicemail_sync LIBS prunel_core vmsim_core Threads::Threads)
  # The driver binds libfennor.so at run time, from the program's folder.
  add_dependencies(voicemail_sync_bench fennor)
  set_target_properties(voicemail_sync_bench PROPERTIES BUILD_RPATH "$ORIGIN")
endif()

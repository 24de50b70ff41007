# The console's main view: a poll and a list rebuild with 2,000 DSMs from
# the scripted managers, on Qt's offscreen platform.
if(TARGET varnel_app AND TARGET varnel_testing)
  nimbrel_bench(console_view LIBS varnel_app varnel_testing nimbrel_testsupport)
endif()

# The console's main view: a poll and a list rebuild with 2,000 DSMs from
# the scripted managers, on Qt's offscreen platform. The benchmarks build
# without the tests, so the few doubles it needs are compiled in.
if(TARGET varnel_app)
  nimbrel_bench(console_view LIBS varnel_app nimbrel_orb nimbrel_net nimbrel_idl)
  target_sources(console_view_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/admin_fakes.cc ${CMAKE_SOURCE_DIR}/tests/support/test_orb.cc
    ${CMAKE_SOURCE_DIR}/tests/support/free_port.cc ${CMAKE_SOURCE_DIR}/console/testing/scripted_admin.cc
    ${CMAKE_SOURCE_DIR}/console/testing/recording_prompt.cc)
  target_include_directories(console_view_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/console/testing)
endif()

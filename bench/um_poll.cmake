# Runs its own messaging directory with the test fixtures' sources, compiled
# in, so that it builds without the test-support library too.
if(TARGET sarvic_core)
  nimbrel_bench(um_poll LIBS sarvic_core nimbrel_thread Threads::Threads)
  target_sources(um_poll_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/slapd.cc ${CMAKE_SOURCE_DIR}/tests/support/child_process.cc
    ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cc ${CMAKE_SOURCE_DIR}/tests/support/free_port.cc
    ${CMAKE_SOURCE_DIR}/tests/support/um_directory.cc)
  target_include_directories(um_poll_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  nimbrel_path_definitions(um_poll_bench PRIVATE NIMBREL_UM_SYSTEM="${CMAKE_SOURCE_DIR}/sim/um_system")
endif()

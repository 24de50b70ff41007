# The program is also the registered server: the activator starts a copy of
# it with --server.
nimbrel_idl(nimbrel_bench_demo_idl ${CMAKE_SOURCE_DIR}/lib/server/tests/demo.idl)
nimbrel_bench(activator_forward LIBS nimbrel_server nimbrel_activator_client nimbrel_process nimbrel_net
  nimbrel_bench_demo_idl)
target_include_directories(activator_forward_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(activator_forward_bench activator)

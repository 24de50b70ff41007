nimbrel_bench(router_dispatch LIBS lumbra_router nimbrel_testsupport)
target_compile_definitions(router_dispatch_bench PRIVATE
  NIMBREL_LEXER_CFG="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Lexer.cfg")

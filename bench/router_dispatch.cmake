# Starts a second copy of itself for the DSMs, so that the router's calls
# to them cross a process boundary as in a deployment.
nimbrel_bench(router_dispatch LIBS lumbra_router)
nimbrel_path_definitions(router_dispatch_bench PRIVATE
  NIMBREL_LEXER_CFG="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Lexer.cfg")

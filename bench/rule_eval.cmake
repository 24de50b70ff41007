nimbrel_bench(rule_eval LIBS lumbra_rules benchmark::benchmark_main)
nimbrel_path_definitions(rule_eval_bench PRIVATE NIMBREL_LEXER_HOME="${CMAKE_SOURCE_DIR}/services/syncengine")

nimbrel_fuzz(rule_text LIBS lumbra_rules)
nimbrel_path_definitions(rule_text_fuzz PRIVATE NIMBREL_LEXER_HOME="${CMAKE_SOURCE_DIR}/services/syncengine")

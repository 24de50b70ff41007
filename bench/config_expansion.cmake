nimbrel_bench(config_expansion LIBS nimbrel_admin)
nimbrel_path_definitions(config_expansion_bench PRIVATE ADMIN_SCHEMA="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/schema.sql")

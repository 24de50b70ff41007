# The whole change route across real processes: the naming service, the
# activator, the administration service, the sync engine with the sample
# road, the hosts of store A, store B and the directory (over a slapd of its
# own), with the test fixtures' sources compiled in, so that it builds
# without the test-support library too.
if(TARGET admin_client_core AND TARGET nimbrel_admin AND TARGET Lumbra AND TARGET Wolvin)
  nimbrel_bench(change_route LIBS admin_client_core nimbrel_admin nimbrel_process nimbrel_orb nimbrel_net
                nimbrel_files nimbrel_idl PkgConfig::OMNIORB Threads::Threads)
  set(CHANGE_ROUTE_SUPPORT road_processes test_orb free_port client_ports naming_service child_process temp_dir
      slapd people_directory)
  foreach(source ${CHANGE_ROUTE_SUPPORT})
    target_sources(change_route_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/${source}.cc)
  endforeach()
  target_include_directories(change_route_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  nimbrel_path_definitions(change_route_bench PRIVATE
    BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    ACTIVATOR_PROGRAM="$<TARGET_FILE:activator>"
    OSTREL_INSTALL="$<TARGET_FILE:ostrel_install>"
    TERVAK_PROGRAM="$<TARGET_FILE:Tervak>"
    REGISTER_SERVERS="${CMAKE_SOURCE_DIR}/scripts/register-servers"
    NIMBREL_OMNINAMES="${OMNINAMES}" NIMBREL_NAMECLT="${NAMECLT}"
    NIMBREL_LDAP_SCHEMA="${CMAKE_SOURCE_DIR}/drivers/ldap/schema/nimbrel.schema"
    DIRECTORY_AGENT="$<TARGET_FILE:directory_agent>")
  add_dependencies(change_route_bench activator nimbrel-imr ostrel_install Ostrel monitor Lumbra Wolvin Tervak
                   filedriver trellum directory_agent)
endif()

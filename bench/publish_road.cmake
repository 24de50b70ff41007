# The publishing road end to end: a fake router in the benchmark hands
# changes to a Pastrel process, which sends them to publish_listener
# processes over loopback; then with one subscriber that never reads.
if(TARGET Pastrel AND TARGET publish_listener)
  nimbrel_bench(publish_road LIBS nimbrel_idl xrz_adapter_idl nimbrel_orb nimbrel_net nimbrel_process)
  add_dependencies(publish_road_bench Pastrel publish_listener)
  nimbrel_path_definitions(publish_road_bench PRIVATE
    PASTREL_PROGRAM="$<TARGET_FILE:Pastrel>"
    PUBLISH_LISTENER="$<TARGET_FILE:publish_listener>"
    OMNINAMES="${OMNINAMES}")
endif()

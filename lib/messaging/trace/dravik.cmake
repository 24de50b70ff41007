# Dravik, the trace build of the messaging library: Fennor's own sources,
# its protocol and its codec compiled with the one switch FENLIB_XML_TRACE,
# and the XML trace of this folder. dravik_core for the tests,
# libdravik.so (dravik.map) for programs.
file(GLOB DRAVIK_TRACE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
file(GLOB DRAVIK_CODEC_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/codec/*.cc)
set(DRAVIK_PROTOCOL_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/protocol/record_descriptors.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/protocol/record_coding.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/protocol/record_text.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/protocol/vomax_clnt.cc)
add_library(dravik_core STATIC ${FENNOR_CORE_SOURCES} ${DRAVIK_PROTOCOL_SOURCES} ${DRAVIK_CODEC_SOURCES}
            ${DRAVIK_TRACE_SOURCES})
set_target_properties(dravik_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(dravik_core PUBLIC FENLIB_XML_TRACE)
target_include_directories(dravik_core PUBLIC ${CMAKE_SOURCE_DIR}/lib)
set(DRAVIK_DEPENDENCIES nimbrel_des nimbrel_net nimbrel_mailslot nimbrel_process nimbrel_layout nimbrel_files
    nimbrel_ini nimbrel_eventlog nimbrel_check nimbrel_rpc_tcp PkgConfig::TIRPC)
target_link_libraries(dravik_core PUBLIC ${DRAVIK_DEPENDENCIES})

add_library(dravik SHARED ${CMAKE_CURRENT_SOURCE_DIR}/library_entry.cc)
target_compile_definitions(dravik PRIVATE FENLIB_XML_TRACE)
target_link_libraries(dravik PRIVATE -Wl,--whole-archive dravik_core -Wl,--no-whole-archive ${DRAVIK_DEPENDENCIES})
target_link_options(dravik PRIVATE -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/dravik.map -Wl,--no-undefined)
set_target_properties(dravik PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dravik.map)
target_include_directories(dravik PUBLIC ${CMAKE_SOURCE_DIR}/lib)

if(NIMBREL_TESTS)
  file(GLOB DRAVIK_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/*_test.cc)
  add_executable(dravik_tests ${DRAVIK_TEST_SOURCES})
  target_link_libraries(dravik_tests PRIVATE dravik_core nimbrel_thread nimbrel_testsupport GTest::gtest_main)
  # Programs run in processes of their own: one linked to libdravik.so, two
  # that each import one thing Fennor has and Dravik lacks; the stand-in is
  # the vmsim program, since its library is built on Fennor.
  add_executable(dravik_probe ${CMAKE_CURRENT_LIST_DIR}/tests/dravik_probe.cc)
  target_link_libraries(dravik_probe PRIVATE dravik)
  foreach(import mulaw_scale registration)
    add_executable(dravik_missing_${import}_probe ${CMAKE_CURRENT_LIST_DIR}/tests/missing_import_probe.cc)
    target_link_libraries(dravik_missing_${import}_probe PRIVATE fennor)
    target_link_options(dravik_missing_${import}_probe PRIVATE -Wl,-z,now)
    add_dependencies(dravik_tests dravik_missing_${import}_probe)
  endforeach()
  target_compile_definitions(dravik_missing_mulaw_scale_probe PRIVATE IMPORT_MULAW_SCALE)
  add_dependencies(dravik_tests dravik_probe vmsim)
  nimbrel_path_definitions(dravik_tests PRIVATE
    DRAVIK_PROBE="$<TARGET_FILE:dravik_probe>" DRAVIK_LIBRARY="$<TARGET_FILE:dravik>"
    MISSING_MULAW_SCALE_PROBE="$<TARGET_FILE:dravik_missing_mulaw_scale_probe>"
    MISSING_REGISTRATION_PROBE="$<TARGET_FILE:dravik_missing_registration_probe>"
    FENNOR_LIBRARY="$<TARGET_FILE:fennor>" VMSIM_PROGRAM="$<TARGET_FILE:vmsim>")
  gtest_discover_tests(dravik_tests DISCOVERY_TIMEOUT 30)
endif()

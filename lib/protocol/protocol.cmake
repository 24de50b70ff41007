# The configuration store stands on the INI-file layer.
target_link_libraries(Zandor PRIVATE nimbrel_ini)
# Messages share the levels and the formatter of every log.
target_link_libraries(Zandor PUBLIC nimbrel_log)
# DSM-level rules run in the embedded Python interpreter; the sync engine's
# map runner reuses the same embedding through this library.
if(NOT TARGET Python3::Python)
  message(FATAL_ERROR "The protocol library needs Python 3 with its embedding library (python3-dev)")
endif()
target_link_libraries(Zandor PUBLIC Python3::Python)

if(NIMBREL_TESTS)
  # The driver tests load the test plug-ins from the folder of the test
  # program, and the head-rule tests import Glimmet from there; the targets
  # exist only once the whole tree has been read.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies protocol_tests stubdriver stubnoentry Glimmet)
endif()
# The text scrambler asserts its key.
target_link_libraries(Zandor PRIVATE nimbrel_check)

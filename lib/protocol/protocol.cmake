# The configuration store stands on the INI-file layer.
target_link_libraries(Zandor PRIVATE nimbrel_ini)

if(NIMBREL_TESTS)
  # The driver tests load the test plug-ins from the folder of the test
  # program; the targets exist only once the whole tree has been read.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies protocol_tests stubdriver stubnoentry)
endif()

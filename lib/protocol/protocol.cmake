# The configuration store stands on the INI-file layer.
target_link_libraries(Zandor PRIVATE nimbrel_ini)
# DSM-level rules run in the embedded Python interpreter; the sync engine's
# map runner reuses the same embedding through this library.
if(NOT TARGET Python3::Python)
  message(FATAL_ERROR "The protocol library needs Python 3 with its embedding library (python3-dev)")
endif()
target_link_libraries(Zandor PUBLIC Python3::Python)

# The configuration store stands on the INI-file layer.
target_link_libraries(Zandor PRIVATE nimbrel_ini)

# nimbrel_path_definitions(<target> PRIVATE NAME="value"...): gives a target's
# sources the paths of programs, samples and folders it needs, under the same
# names and in the same form as target_compile_definitions would.
#
# A path written into a compile command makes the object depend on where the
# checkout lies, so the compiler cache cannot serve a clone in another folder
# and every test object is compiled anew there. Here only one small generated
# source holds the paths; the sources that use them see a declaration and a
# macro of the same name, forced in from a generated header whose text does
# not depend on the folder.
function(nimbrel_path_definitions target scope)
  if(NOT scope STREQUAL "PRIVATE")
    message(FATAL_ERROR "nimbrel_path_definitions(${target}): only PRIVATE paths are supported")
  endif()
  get_target_property(sets ${target} NIMBREL_PATH_SETS)
  if(NOT sets)
    set(sets 0)
  endif()
  math(EXPR sets "${sets} + 1")
  set_target_properties(${target} PROPERTIES NIMBREL_PATH_SETS ${sets})

  string(MAKE_C_IDENTIFIER "${target}_${sets}" prefix)
  set(header "// Generated: the build paths of ${target}.\n#pragma once\n")
  set(source "// Generated: the build paths of ${target}.\n")
  foreach(item IN LISTS ARGN)
    if(NOT item MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      message(FATAL_ERROR "nimbrel_path_definitions(${target}): '${item}' is not NAME=\"value\"")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(symbol "nimbrel_path_${prefix}_${name}")
    string(APPEND header "extern const char ${symbol}[];\n#define ${name} ${symbol}\n")
    string(APPEND source "extern const char ${symbol}[] = \"${CMAKE_MATCH_2}\";\n")
  endforeach()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/build_paths/${prefix})
  file(GENERATE OUTPUT ${base}.h CONTENT "${header}")
  file(GENERATE OUTPUT ${base}.cc CONTENT "${source}")
  target_sources(${target} PRIVATE ${base}.cc)
  target_compile_options(${target} PRIVATE "SHELL:-include ${base}.h")
endfunction()

# nimbrel_idl(<target> <idl>...): compiles IDL sources with omniidl into
# stubs, skeletons, type codes and Any operators, and builds them into a
# shared library that exposes the generated headers.
function(nimbrel_idl target)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(sources)
  set(headers)
  foreach(idl ${ARGN})
    get_filename_component(abs ${idl} ABSOLUTE)
    get_filename_component(name ${idl} NAME_WE)
    set(outs ${gen_dir}/${name}.hh ${gen_dir}/${name}SK.cc ${gen_dir}/${name}DynSK.cc)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${OMNIIDL} -bcxx -Wba -I${CMAKE_CURRENT_SOURCE_DIR} -C${gen_dir} ${abs}
      DEPENDS ${abs} ${NIMBREL_IDL_DEPENDS}
      COMMENT "omniidl ${name}.idl"
      VERBATIM)
    list(APPEND sources ${gen_dir}/${name}SK.cc ${gen_dir}/${name}DynSK.cc)
    list(APPEND headers ${gen_dir}/${name}.hh)
  endforeach()
  add_library(${target} SHARED ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::OMNIORB Threads::Threads)
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
endfunction()

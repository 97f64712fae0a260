# kitbox_no_cxx_runtime(target): the target may use only header-only parts of the C++ standard
# library, with neither exceptions nor RTTI, and is linked by the C driver so that no C++ runtime
# library is needed at run time.
function(kitbox_no_cxx_runtime target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()

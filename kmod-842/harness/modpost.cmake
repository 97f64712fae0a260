# Post-processing of a module object, as the kernel's module build does it: resolves every symbol
# the object leaves undefined against the kernel's exports, and writes the .mod.c that gives the
# module its record (__this_module) and the loader's information strings (name, vermagic, intree,
# retpoline, depends).
#
#   cmake -DOBJECT=842.o -DEXPORTS=kernel-exports.txt -DMODULE_NAME=842 -DKERNEL_RELEASE=7.2.0
#         -DKERNEL_OPTIONS="SMP preempt mod_unload" -DNM=nm -DOUTPUT=842.mod.c -P modpost.cmake

cmake_minimum_required(VERSION 3.25)

foreach(input OBJECT EXPORTS MODULE_NAME KERNEL_RELEASE KERNEL_OPTIONS NM OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "modpost: ${input} is not set")
  endif()
endforeach()

file(STRINGS ${EXPORTS} export_lines REGEX "^[^#]")
foreach(line IN LISTS export_lines)
  string(REGEX MATCH "^([^ \t]+)[ \t]+([^ \t]+)$" matched "${line}")
  if(NOT matched)
    message(FATAL_ERROR "modpost: ${EXPORTS}: malformed line '${line}'")
  endif()
  set(provider_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

# -p keeps the symbol table's order, so the dependencies come in the order the object uses them.
function(symbols_of object option out)
  execute_process(COMMAND ${NM} -p ${option} ${object}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "modpost: ${NM} ${object}: ${errors}")
  endif()
  string(REGEX MATCHALL "[^ \t\n]+\n" names "${listing}")
  list(TRANSFORM names STRIP)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

symbols_of(${OBJECT} --undefined-only undefined)
symbols_of(${OBJECT} --defined-only defined)

set(depends)
foreach(symbol IN LISTS undefined)
  if(symbol STREQUAL "__this_module")
    continue()  # defined by the .mod.c written here
  endif()
  if(NOT DEFINED provider_of_${symbol})
    message(FATAL_ERROR "modpost: \"${symbol}\" [${MODULE_NAME}.ko] undefined!")
  endif()
  set(provider ${provider_of_${symbol}})
  if(NOT provider STREQUAL "vmlinux" AND NOT provider IN_LIST depends)
    list(APPEND depends ${provider})
  endif()
endforeach()
list(JOIN depends "," depends)

# The kernel's own form: the release, then every option followed by a space.
separate_arguments(KERNEL_OPTIONS)
set(vermagic "${KERNEL_RELEASE} ")
foreach(option IN LISTS KERNEL_OPTIONS)
  string(APPEND vermagic "${option} ")
endforeach()

set(entry_points)
if("init_module" IN_LIST defined)
  string(APPEND entry_points "\t.init = init_module,\n")
endif()
if("cleanup_module" IN_LIST defined)
  string(APPEND entry_points "\t.exit = cleanup_module,\n")
endif()

file(WRITE ${OUTPUT}.new "\
/* Generated from ${OBJECT} by modpost.cmake. */
#include <linux/module.h>

MODULE_INFO(name, KBUILD_MODNAME);

__visible struct module __this_module __section(\".gnu.linkonce.this_module\") = {
\t.name = KBUILD_MODNAME,
${entry_points}};

MODULE_INFO(intree, \"Y\");
MODULE_INFO(retpoline, \"Y\");
MODULE_INFO(depends, \"${depends}\");
MODULE_INFO(vermagic, \"${vermagic}\");
")
# Rewritten only on change, so that an unchanged module is not compiled again.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)

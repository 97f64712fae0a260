# Where `make install` puts what must not go where GNUInstallDirs would put it, as cache settings
# (relative to the prefix unless absolute), and each as a full path in KITBOX_<NAME>_FULL_DIR.
#
# The utilities' plain names: installed as install and test in the binary directory they would come
# before the system's own programs of those names on every user's PATH (or replace them), so there
# they are kitbox-install and kitbox-test, and the plain names are links to them in a directory of
# their own that a user may put first on PATH on purpose.
set(KITBOX_PLAIN_NAMES_DIR "lib/kitbox/bin" CACHE PATH "directory of the links install and test")
option(KITBOX_PLAIN_NAMES_IN_BINDIR
       "install the links install and test, and their manual pages, in the binary and manual directories instead"
       OFF)
# The ID-mapping host library loads each translation method its configuration names from its own
# plug-in directory, as METHOD.so; for the method "static" to be found there, static.so must be
# installed into that directory.
set(KITBOX_XLATOR_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/xlator" CACHE PATH
    "the ID-mapping host library's plug-in directory, where static.so goes")
# Without a soname libpeqshim does not belong in the public library directory, where the dynamic
# linker would offer it to every program.
set(KITBOX_PEQSHIM_DIR "${CMAKE_INSTALL_LIBDIR}/peqshim" CACHE PATH "private directory of libpeqshim.so")

if(KITBOX_PLAIN_NAMES_IN_BINDIR)
  set(KITBOX_PLAIN_NAMES_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(KITBOX_PLAIN_NAMES_INSTALL_DIR ${KITBOX_PLAIN_NAMES_DIR})
endif()
foreach(name PLAIN_NAMES_INSTALL XLATOR_PLUGIN PEQSHIM)
  cmake_path(ABSOLUTE_PATH KITBOX_${name}_DIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
             OUTPUT_VARIABLE KITBOX_${name}_FULL_DIR)
endforeach()

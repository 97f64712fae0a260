// Where the utilities find their message catalogues.
#pragma once

// The locale directory of the installed tree the running program belongs to: the directory that
// lies, relative to the program's own directory, where the installation puts the catalogues
// relative to the programs (PREFIX/share/locale for PREFIX/bin/install, whatever PREFIX and
// DESTDIR were). A program outside such a tree, as in the build tree, or one whose own path cannot
// be read, gets the configured locale directory.
const char *catalogue_directory();

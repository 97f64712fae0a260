#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
#
# Builds 842.ko together with the 842 library it needs, for kernels that do not build the library
# themselves (Debian's do not): 842_compress.ko and 842_decompress.ko are built as external
# modules in lib842/lib/842/ from the kernel source tarball of the same series, then 842.ko against
# their symbols. Only lib/842/ and include/linux/sw842.h are taken from the tarball, which may be
# of another series than the kernel's.
#
#   make-with-library.sh KDIR TARBALL
#
# KDIR is the kernel's build directory (its headers); TARBALL a kernel source tarball such as
# /usr/src/linux-source-6.12.tar.xz. Runs in the directory that holds 842.c, Kbuild and Makefile.
set -eu

[ $# -eq 2 ] || { echo "usage: make-with-library.sh KDIR TARBALL" >&2; exit 2; }
kdir=$1
tarball=$2
top=$(basename "$tarball" .tar.xz)
here=$(pwd)

# The library's source keeps its place in the tree: lib842/lib/842/ and lib842/include/.
rm -rf lib842
mkdir -p lib842
xz -dc "$tarball" | tar -x -C lib842 --strip-components=1 "$top/lib/842" "$top/include/linux/sw842.h"
library=$here/lib842/lib/842
# The tarball need not be of the kernel's own series: the library builds against any. The one
# header it takes from elsewhere moved in 6.12, from <asm/unaligned.h> to <linux/unaligned.h>;
# the kernel's own include directories come first, so each stand-in below is reached only
# where the kernel lacks that name, and leads to the other.
mkdir -p lib842/compat/linux lib842/compat/asm
printf '%s\n' '#include <asm/unaligned.h>' >lib842/compat/linux/unaligned.h
printf '%s\n' '#include <linux/unaligned.h>' >lib842/compat/asm/unaligned.h
# shellcheck disable=SC2016 # $(src) is make's, in the Kbuild file
printf '%s\n' 'obj-m += 842_compress.o 842_decompress.o' \
	'ccflags-y += -I$(src)/../../include -I$(src)/../../compat' >"$library/Kbuild"

make -C "$kdir" M="$library" modules
make -C "$kdir" M="$here" KBUILD_EXTRA_SYMBOLS="$library/Module.symvers" modules

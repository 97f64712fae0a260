# Conventional entry points; the real build is CMake + Ninja in $(BUILD).
#   make            build everything into build/
#   make check      build, then run every test through ctest, showing progress, the output of failing
#                   tests only and the summary (SANITIZE=1: ASan+UBSan build in build-sanitize/)
#   make check-kernel  build, then build the 842 module against Debian 12's and 13's kernels and run it in qemu
#   make demo       build, then show every component at work
#   make check-release RELEASE=trixie  make check and make demo in a fresh minimal tree of that Debian
#                   release, on a clone of the committed state (as root; the tree stays in build-release/)
#   make install    install what is built under $(DESTDIR) and the configured prefix, stripped
#   make uninstall  remove what make install put there, where it put it, unless changed since
#   make clean      remove the build directories, keeping each one's install record for make uninstall
#   make deb        build the Debian source and binary packages into build/deb/ (installing only
#                   the Build-Depends of debian/control, as root, when some are missing)
#   make check-deb  build and lint them in fresh Debian 12 and 13 trees, and install, use and
#                   purge them in a fresh Debian 12 tree
#   make bench      build, run the benchmarks, and end with one table of every target and its verdict
#                   (also in $(BUILD)/bench-summary.json)
#   make soak       soak lobby-mock with 10,000 connections, also under the leak checker
#   make fuzz       build the fuzz targets with clang and run each for FUZZ_SECONDS
#   make mutate     apply each deliberate break under tests/mutations/ alone to a copy of the tree,
#                   build it, run its component's tests and report which breaks no test caught
#                   (MUTATIONS="install lib/x.patch" narrows the set; the copy is in build-mutate/)
#   make pot        extract the message catalogue templates into po/
#   make deps       install the Debian packages the build needs

# Settings of the build tree, passed to CMake only when given (on the command line or in the
# environment); the tree keeps them from its first configure, so that later runs, make install
# among them, use the same ones: PREFIX (default /usr/local), BUILD_TYPE (default RelWithDebInfo),
# the compiler and linker flags CFLAGS, CXXFLAGS, CPPFLAGS (added to both) and LDFLAGS, and any
# -DNAME=VALUE in CMAKE_FLAGS, which adds to the others (they win where both name one). The tree
# starts from a configure preset of CMakePresets.json: default, or with SANITIZE=1 sanitize (in
# build-sanitize/); a setting given wins over the preset's.
# DESTDIR is passed on only when given, so that make uninstall can tell a forgotten one.
SANITIZE ?=
FUZZ_SECONDS ?= 30
RELEASE ?= trixie
JOBS ?= $(shell nproc)

given = $(filter-out undefined default,$(origin $(1)))
# One word for the shell whatever the value holds (spaces, quotes).
shell_word = '$(subst ','\'',$(1))'
settings = $(CMAKE_FLAGS)
ifneq ($(call given,PREFIX),)
settings += $(call shell_word,-DCMAKE_INSTALL_PREFIX=$(PREFIX))
endif
ifneq ($(call given,BUILD_TYPE),)
settings += $(call shell_word,-DCMAKE_BUILD_TYPE=$(BUILD_TYPE))
endif
ifneq ($(call given,CFLAGS)$(call given,CPPFLAGS),)
settings += $(call shell_word,-DCMAKE_C_FLAGS=$(strip $(CFLAGS) $(CPPFLAGS)))
endif
ifneq ($(call given,CXXFLAGS)$(call given,CPPFLAGS),)
settings += $(call shell_word,-DCMAKE_CXX_FLAGS=$(strip $(CXXFLAGS) $(CPPFLAGS)))
endif
ifneq ($(call given,LDFLAGS),)
settings += $(foreach kind,EXE SHARED MODULE,$(call shell_word,-DCMAKE_$(kind)_LINKER_FLAGS=$(strip $(LDFLAGS))))
endif

# The configure preset (CMakePresets.json) of the build tree.
ifeq ($(SANITIZE),1)
PRESET := sanitize
BUILD ?= build-sanitize
else
PRESET := default
BUILD ?= build
endif

.PHONY: all deps configure check check-kernel check-release demo install uninstall deb check-deb bench soak fuzz mutate pot clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps.sh

configure: deps
	@scripts/configure.sh $(PRESET) $(BUILD) $(settings)

check: all
	@scripts/check.sh $(BUILD) $(JOBS)

check-kernel: all
	tests/kmod-842/check-kernel.sh $(BUILD)

check-release:
	JOBS=$(JOBS) scripts/check-release.sh $(RELEASE)

demo: all
	scripts/demo.sh $(BUILD)

install:
	@$(if $(call given,DESTDIR),DESTDIR=$(call shell_word,$(DESTDIR))) scripts/install-tree.sh install $(call shell_word,$(BUILD)) $(call shell_word,$(PREFIX))

uninstall:
	@$(if $(call given,DESTDIR),DESTDIR=$(call shell_word,$(DESTDIR))) scripts/install-tree.sh uninstall $(call shell_word,$(BUILD))

deb:
	scripts/deb.sh build

check-deb:
	scripts/deb.sh check

bench: all
	scripts/bench.sh $(BUILD)

soak: all
	$(MAKE) all SANITIZE=1 BUILD=build-sanitize
	BUILD=$(abspath $(BUILD)) SOURCE=$(CURDIR) SANITIZED_BUILD=$(CURDIR)/build-sanitize \
	  SOAK_LEAK_REQUESTS=1000000 scripts/bench.d/90-soak.sh

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

mutate: deps
	JOBS=$(JOBS) scripts/mutate.sh $(MUTATIONS)

pot: deps
	scripts/pot.sh

clean:
	@scripts/clean.sh build build-sanitize build-fuzz build-deliverables build-release build-mutate

# Conventional entry points; the real build is CMake + Ninja in $(BUILD).
#   make            build everything into build/
#   make check      build, then run every test through ctest (SANITIZE=1: ASan+UBSan build in build-sanitize/)
#   make check-kernel  build, then build the 842 module against Debian 12's and 13's kernels and run it in qemu
#   make demo       build, then show every component at work
#   make install    install under $(DESTDIR)$(PREFIX)
#   make bench      build, then run the benchmarks and print their ratios
#   make soak       soak lobby-mock with 10,000 connections, also under the leak checker
#   make fuzz       build the fuzz targets with clang and run each for FUZZ_SECONDS
#   make pot        extract the message catalogue templates into po/
#   make deps       install the Debian packages the build needs

PREFIX ?= /usr/local
DESTDIR ?=
SANITIZE ?=
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD ?= build-sanitize
CMAKE_FLAGS += -DKITBOX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif

.PHONY: all deps configure check check-kernel demo install bench soak fuzz pot clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

check: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

check-kernel: all
	tests/kmod-842/check-kernel.sh $(BUILD)

demo: all
	scripts/demo.sh $(BUILD)

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

bench: all
	scripts/bench.sh $(BUILD)

soak: all
	$(MAKE) all SANITIZE=1 BUILD=build-sanitize
	BUILD=$(abspath $(BUILD)) SOURCE=$(CURDIR) SANITIZED_BUILD=$(CURDIR)/build-sanitize \
	  SOAK_LEAK_REQUESTS=1000000 scripts/bench.d/90-soak.sh

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

pot: deps
	scripts/pot.sh

clean:
	rm -rf build build-sanitize build-fuzz build-deliverables

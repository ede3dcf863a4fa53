# Thin wrappers over the CMake presets (see README.md).
#   make run    build the daemon alone and start it in RUN_DIR (default: here)
#   make test   build the debug preset and run every test
#   make check PRESET=asan|tsan|clang|x86|release   the whole suite under another preset
#   make bench  the speed scenarios against the daemon and its peers (bench/run)
#   make fuzz   the line-framing fuzzer for FUZZ_SECONDS (default 600)
#   make package  the Debian package in build/package (./build-package)
# `make run` and `make test` are ./build-and-run and ./build-and-test, which
# install what they need from Debian first (tools/need: apt-get as root, sudo
# otherwise).

PRESET ?= debug
RUN_DIR ?= $(CURDIR)
# Most whole-program tests wait on the daemon's own timing (the 10 s cycle,
# the 5 s shutdown wait), so they run well beyond the core count.
JOBS ?= $(shell n=$$(nproc); echo $$((n > 8 ? n : 8)))

.PHONY: all build run test check bench fuzz format package clean

all: build

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run:
	cd "$(RUN_DIR)" && "$(CURDIR)/build-and-run"

test:
	./build-and-test

check:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)
	ctest --preset $(PRESET) -j $(JOBS); status=$$?; tools/skip-reasons build/$(PRESET); exit $$status

bench:
	bench/run

FUZZ_SECONDS ?= 600
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz --target line_framing_fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/bin/line_framing_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  build/fuzz/corpus tests/fuzz/corpus

package:
	./build-package

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build

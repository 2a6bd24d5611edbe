# The two commands of the README:
#   make run   - set up, wrap the bundled test kernel (or KERNEL=FILE) and boot it under QEMU
#                (ROAD=uefi: through EDK2)
#   make test  - set up, build both toolchains, run every host and target test
# and the long-running ones: make bench, make fuzz.

BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
GEN     := -G Ninja

.PHONY: all setup target host test run bench fuzz clean

all: target host

setup:
	@bash scripts/setup

target: setup
	$(CMAKE) -S . -B $(BUILD)/target $(GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD)/target -j $(JOBS)

host: setup
	$(CMAKE) -S . -B $(BUILD)/host $(GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DVELMO_TARGET_BUILD=$(abspath $(BUILD)/target)
	$(CMAKE) --build $(BUILD)/host -j $(JOBS)

test: target host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS) --timeout 600

# make run [KERNEL=FILE] [ROAD=bootloader|uefi] [APPEND="TEXT"] [INITRD=FILE] [TIMEOUT=S]
quote = '$(subst ','\'',$(1))'
run_options = $(if $(KERNEL),--kernel $(call quote,$(KERNEL))) \
  $(if $(ROAD),--road $(call quote,$(ROAD))) \
  $(if $(APPEND),--append $(call quote,$(APPEND))) \
  $(if $(INITRD),--initrd $(call quote,$(INITRD))) \
  $(if $(TIMEOUT),--timeout $(call quote,$(TIMEOUT)))
run: target host
	python3 tools/run_demo.py --target-build $(BUILD)/target $(strip $(run_options))

# make bench: the corpora and Debian's armel liblzma (fetched once into $(BUILD)/corpus),
# the bare-metal runner linked with that liblzma (its own build, $(BUILD)/bench-arm),
# then the host benchmarks and every figure ($(BUILD)/bench).
CORPUS := $(abspath $(BUILD)/corpus)
bench: target
	python3 tools/bench_corpus.py $(CORPUS)
	$(CMAKE) -S . -B $(BUILD)/bench-arm $(GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DVELMO_ARM_LIBLZMA=$(CORPUS)/liblzma.a
	$(CMAKE) --build $(BUILD)/bench-arm -j $(JOBS) --target xz_bench_arm
	$(CMAKE) -S . -B $(BUILD)/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON \
	  -DVELMO_SANITIZE=OFF -DVELMO_TARGET_BUILD=$(abspath $(BUILD)/target) \
	  -DVELMO_BENCH_CORPUS=$(CORPUS) \
	  -DVELMO_BENCH_ARM_RUNNER=$(abspath $(BUILD)/bench-arm/bench/arm/xz_bench_arm.bin)
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS)
	$(CMAKE) --build $(BUILD)/bench --target run_bench

# The fuzz targets (clang, libFuzzer): each runs FUZZ_SECONDS with FUZZ_WORKERS processes,
# its corpus kept in $(BUILD)/fuzz/corpus across runs.
FUZZ_SECONDS ?= 3600
FUZZ_WORKERS ?= 1
FUZZ_JOBS    ?= 4
fuzz: setup
	$(CMAKE) -S tests/fuzz -B $(BUILD)/fuzz $(GEN) -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS)
	python3 tests/fuzz/run_fuzzers.py --build $(BUILD)/fuzz --seconds $(FUZZ_SECONDS) \
	  --workers $(FUZZ_WORKERS) --jobs $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD)

# make run: set up, build and start ZORQ Studio.  make test: set up, build and run every test.
PRESET ?= release
BUILD := build/$(PRESET)
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)
CMAKE_EXTRA ?= $(if $(CI),-DZORQ_WERROR=ON,)

.PHONY: setup configure build run test bench soak asan clean

setup:
	@scripts/setup

configure: setup
	@cmake --preset $(PRESET) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

run: build
	$(BUILD)/zorq-studio $(ARGS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j8 --timeout 600

asan:
	@LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp $(MAKE) test PRESET=asan

bench: setup
	@scripts/setup --bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@scripts/run-bench build/bench

# The soak: SOAK_MINUTES long, stopped and started again every SOAK_RESTART_SECONDS; not part of make test.
SOAK_MINUTES ?= 30
SOAK_RESTART_SECONDS ?= 180
soak: setup
	@cmake --preset $(PRESET) -DZORQ_BUILD_SOAK=ON $(CMAKE_EXTRA) >/dev/null
	@cmake --build --preset $(PRESET) --target zorq-soak
	SOAK_MINUTES=$(SOAK_MINUTES) SOAK_RESTART_SECONDS=$(SOAK_RESTART_SECONDS) $(BUILD)/bench/soak/zorq-soak

clean:
	rm -rf build

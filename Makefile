# make run: set up, build and start ZORQ Studio.  make test: set up, build and run every test.
PRESET ?= release
BUILD := build/$(PRESET)
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)
CMAKE_EXTRA ?= $(if $(CI),-DZORQ_WERROR=ON,)

.PHONY: setup configure build run test bench asan clean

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

clean:
	rm -rf build

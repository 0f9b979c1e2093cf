# Front door: `make test` sets everything up on a fresh machine and runs all tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_WERROR=ON
# Seconds per fuzz target: `make fuzz FUZZ_SECONDS=600` for a long run; `make test` gives each 30.
FUZZ_SECONDS ?= 30

.PHONY: deps configure build test format fuzz bench demo package clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/format --check
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	scripts/check-packages $(BUILD)
	JOBS=$(JOBS) scripts/fuzz 30

format:
	scripts/format

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

bench: build
	scripts/run-benchmarks $(BUILD)

# Only what the demo runs: the tests and benchmarks take most of a build from nothing.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target talvik-update-client talvik-update-server
	scripts/demo $(BUILD)

# Debian packages of the client and the server in $(BUILD): talvik-update-*.deb.
package: build
	cd $(BUILD) && cpack

clean:
	rm -rf $(BUILD) build-fuzz

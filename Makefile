# Front door: `make test` sets everything up on a fresh machine and runs all tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_WERROR=ON

.PHONY: deps configure build test bench demo clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	scripts/run-benchmarks $(BUILD)

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)

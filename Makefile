# Front door: every target installs what is missing, then builds with CMake.
JOBS ?= $(shell nproc)
# CI builds with warnings as errors.
CMAKE_FLAGS := $(if $(CI),-DORVANE_WERROR=ON,)

.PHONY: run test test-asan test-tsan build deps test-deps clean bench fuzz robust

deps:
	@scripts/install-deps.sh

# The browser test also needs Chromium and the locked playwright-core.
test-deps:
	@scripts/install-deps.sh browser
	@[ -d tests/browser/node_modules ] || npm ci --prefix tests/browser --no-audit --no-fund

build: deps
	@cmake --preset dev $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset dev -j $(JOBS)

run: build
	./build/orvane

test: build test-deps
	ctest --preset dev -j $(JOBS)

test-asan: test-deps
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: test-deps
	@cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-release

# Benchmark against nginx, h2o and a Boost.Beast echo; QUICK=1 for the short form.
bench: deps
	bench/run.sh $(if $(QUICK),--quick,)

# Each fuzz target for FUZZ_SECONDS (default in the script).
fuzz: deps
	fuzz/run.sh

# The fault harness against the built server; QUICK=1 for the short form run by CI.
robust: build
	tests/robust/run.sh $(if $(QUICK),--quick,)

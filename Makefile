# Front door: every target installs what is missing, then builds with CMake.
JOBS ?= $(shell nproc)
# CI builds with warnings as errors.
CMAKE_FLAGS := $(if $(CI),-DORVANE_WERROR=ON,)

.PHONY: run test test-asan test-tsan build deps clean bench fuzz robust

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset dev $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset dev -j $(JOBS)

run: build
	./build/orvane

test: build
	ctest --preset dev -j $(JOBS)

test-asan: deps
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	@cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-release

# Front door: every target installs what is missing, then builds with CMake presets.
JOBS ?= $(shell nproc)
# CI builds with warnings as errors.
CMAKE_FLAGS := $(if $(CI),-DORVANE_WERROR=ON,)
# The event loops' back ends the test targets and the fault harness run on, once each: epoll or
# io_uring (ORVANE_BACKEND), or auto, the one the server picks.
BACKENDS ?= auto
# Runs the command $(2) once per back end; $(1) says what it is.
per_backend = $(foreach backend,$(BACKENDS),echo "== $(1) on $(backend)" && \
	$(if $(filter auto,$(backend)),env -u ORVANE_BACKEND,env ORVANE_BACKEND=$(backend)) $(2) &&) true

.PHONY: run test test-asan test-tsan build deps test-deps clean bench compare fuzz robust lint format \
	package package-check

deps:
	@scripts/install-deps.sh

# The browser test also needs Chromium and the locked playwright-core; the interop tests their
# clients and the locked ws; the deploy test the balancers.
test-deps:
	@scripts/install-deps.sh browser interop deploy
	@[ -d tests/browser/node_modules ] || npm ci --prefix tests/browser --no-audit --no-fund
	@[ -d tests/interop/node_modules ] || npm ci --prefix tests/interop --no-audit --no-fund

build: deps
	@cmake --preset dev $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# The server alone, its build quiet unless it fails; the server says where it serves.
run: deps
	@cmake --preset dev $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset dev -j $(JOBS) --target orvane >build/run-build.log 2>&1 || \
		{ cat build/run-build.log; exit 1; }
	@./build/orvane

test: build test-deps
	@$(call per_backend,the suite,ctest --preset dev -j $(JOBS))

test-asan: test-deps
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@$(call per_backend,the suite,ctest --preset asan -j $(JOBS))

test-tsan: test-deps
	@cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@$(call per_backend,the suite,ctest --preset tsan -j $(JOBS))

# Formatting, the layers' include rule and clang-tidy (the tidy preset), each failing on a finding.
lint:
	@scripts/install-deps.sh lint
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
	scripts/check-layers.py
	@cmake --preset tidy >/dev/null
	cmake --build --preset tidy -j $(JOBS)

# Formats every C++ file in place.
format:
	@scripts/install-deps.sh lint
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-*

# Benchmark against nginx, h2o and a Boost.Beast echo; QUICK=1 for the short form.
bench: deps
	bench/run.sh $(if $(QUICK),--quick,)

# Two builds of the server in one interleaved run: BEFORE and AFTER name their binaries; QUICK=1
# for one short round, ONLY=ka64,... for some rows. Run it under flock /tmp/orvane-bench.lock.
compare: deps
	@[ -n "$(BEFORE)" ] && [ -n "$(AFTER)" ] || \
		{ echo "usage: make compare BEFORE=path/to/orvane AFTER=path/to/orvane [QUICK=1] [ONLY=rows]" >&2; exit 2; }
	bench/compare.sh --before $(BEFORE) --after $(AFTER) $(if $(QUICK),--quick,) $(if $(ONLY),--only $(ONLY),)

# Each fuzz target for FUZZ_SECONDS (default in the script).
fuzz: deps
	fuzz/run.sh

# The fault harness against the built server; QUICK=1 for the short form run by CI.
robust: build
	@$(call per_backend,the fault harness,tests/robust/run.sh $(if $(QUICK),--quick,))

# The Debian packages orvane (the server, its unit, the sample site) and orvane-dev (the framework),
# in build-package/.
package: deps
	@scripts/install-deps.sh package
	@cmake --preset package $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset package -j $(JOBS)
	cpack --preset package

# What the packages hold, the unit checked by systemd-analyze, and the server unpacked into a
# scratch root and started as its unit starts it.
package-check: package
	tests/package/check_package.py build-package

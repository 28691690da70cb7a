# Thin entry points. `make run` and `make test` set up everything they need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Sanitizer and fuzz builds live in folders of their own.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# `make fuzz` gives each target this long, growing the corpus kept in
# FUZZ_CORPUS/<target>/; `make test` gives each a short smoke from the seeds.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_CORPUS ?= fuzz-corpus

# The server package the build places beside the program (and the packages
# ship): `sample`, the sample server, or `pglite`, the example server that
# keeps its data in PGlite. Every build says which, so a build after
# `make run SERVER=pglite` has the sample server again unless told otherwise.
SERVER ?= sample
SERVER_FLAGS_sample := -DCORVANTA_SERVER_PACKAGE=
SERVER_FLAGS_pglite := -DCORVANTA_SERVER_PACKAGE=$(CURDIR)/examples/pglite-server -DCORVANTA_SERVER_DEPENDS=nodejs
ifeq ($(filter $(SERVER),sample pglite),)
$(error SERVER must be sample or pglite, not "$(SERVER)")
endif
SERVER_FLAGS := $(SERVER_FLAGS_$(SERVER))

# Several build folders compile the same sources: ccache, where present,
# keeps each one from starting cold. Paths under the tree are hashed relative
# to the compiling folder, and the folder itself is left out of the key (it
# only names the folder in the debug information), so build folders at the
# same depth (build, build-rpm, build-update-road...) answer for each other.
ifneq ($(shell command -v ccache 2>/dev/null),)
LAUNCHER := -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
endif
export JOBS SERVER
# Ninja keeps both cores busy across targets, where make waits for a library
# to finish before its dependents start compiling. It applies to new build
# folders; one made earlier keeps the generator it was made with.
export CMAKE_GENERATOR ?= Ninja
# What scripts/install-deps.sh installs, and whether the test programs (the
# C++ tests, the automation and failing-context variants) are built:
# everything by default, only what building and running need for `make run`
# (these values reach `make run`'s prerequisites too).
DEPS ?= test
TESTS ?= ON
run: DEPS = run
run: TESTS = OFF

.PHONY: all deps page build run test test-cpp test-web test-e2e test-asan test-tsan fuzz fuzz-smoke test-package package bench clean

all: build

deps:
	scripts/install-deps.sh $(DEPS)

# The boot page's static export, which the program embeds. It is made again
# only when a source of the page has changed: an export rewrites every file in
# out/, after which the build embeds, compiles and links every program again.
PAGE_SOURCES := $(shell find web/src web/build web/index.html web/package.json web/package-lock.json \
  web/tsconfig.json web/vite.config.ts -type f 2>/dev/null)
page: out/index.html
out/index.html: $(PAGE_SOURCES) | deps
	cd web && npm run build

build: page
	cmake -S desktop -B $(BUILD) -DCORVANTA_AUTOMATION=$(TESTS) -DCORVANTA_TESTS=$(TESTS) $(LAUNCHER) $(SERVER_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/corvanta-desktop

# Each step notes how long it took (scripts/timed.sh); the run ends with the
# breakdown, slowest first, also kept in $(BUILD)/test-times.txt. A step
# named a/b is part of step a and is not counted twice in the total.
TIMED := scripts/timed.sh
TEST_STEPS := build test-web test-cpp test-asan fuzz-smoke test-e2e test-package
test: export TIMES = $(abspath $(BUILD))/test-times.txt
test:
	@mkdir -p $(BUILD) && : > $(TIMES)
	@for step in $(TEST_STEPS); do $(TIMED) $$step $(MAKE) --no-print-directory $$step || exit 1; done
	@echo "make test took:"
	@sort -rn $(TIMES) | awk '{ printf "  %3d min %02d s  %s\n", $$1 / 60, $$1 % 60, $$2; if ($$2 !~ /\//) total += $$1 } \
	  END { printf "  %3d min %02d s  in all\n", total / 60, total % 60 }'

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The page's tests, after a walk over the imports of the page, the end-to-end
# tests and the benchmarks: their modules must import one another one way only.
test-web:
	node scripts/import-circles.mjs web/src web/tests e2e bench
	cd web && npx vitest run

# The end-to-end suite in an X11 session (Xvfb), then in a Wayland one (weston).
# The X11 suite runs as two groups of files side by side: a file spends about
# a third of its time waiting on the program and its server.
E2E_GROUPS ?= 2
test-e2e:
	E2E_GROUPS=$(E2E_GROUPS) $(TIMED) test-e2e/x11 e2e/run.sh $(BUILD)
	$(TIMED) test-e2e/wayland e2e/run-wayland.sh $(BUILD)

# The .deb from the build directory, and the .rpm from a second one whose
# program reports the "rpm" package kind to its updater.
package: build
	rm -rf $(BUILD)/packages $(BUILD)-rpm/packages
	$(TIMED) test-package/deb sh -c 'cd $(BUILD) && cpack'
	cmake -S desktop -B $(BUILD)-rpm -DCORVANTA_PACKAGE_KIND=rpm -DCORVANTA_AUTOMATION=OFF -DCORVANTA_TESTS=OFF $(LAUNCHER) $(SERVER_FLAGS) $(CMAKE_FLAGS)
	$(TIMED) test-package/rpm-build cmake --build $(BUILD)-rpm -j $(JOBS)
	$(TIMED) test-package/rpm sh -c 'cd $(BUILD)-rpm && cpack'

# The packages' contents, the distributions' checkers, and the .deb installed,
# started and removed (as root). Then the update road on the installed
# package: two test releases from $(BUILD)-release-road, the older installed,
# updating itself to the newer from a signed feed on this machine.
test-package: package
	$(TIMED) test-package/release-road e2e/package/build-releases.sh $(BUILD)
	CORVANTA_E2E_DEB="$$(ls $(abspath $(BUILD))/packages/*.deb)" CORVANTA_E2E_RPM="$$(ls $(abspath $(BUILD))-rpm/packages/*.rpm)" \
	CORVANTA_E2E_RELEASES="$(abspath $(BUILD))-release-road/packages" \
	  $(TIMED) test-package/tests e2e/run.sh $(BUILD) e2e/package/package.test.mjs e2e/package/release-road.test.mjs

# The C++ tests again, built with address and undefined-behaviour checks.
test-asan: deps
	scripts/sanitize.sh asan $(ASAN_BUILD)

# The supervisor and updater tests built with the thread checker.
test-tsan: deps
	scripts/sanitize.sh tsan $(TSAN_BUILD)

# Every fuzz target for FUZZ_SECONDS each (libFuzzer, clang 16).
fuzz: deps
	FUZZ_CORPUS=$(FUZZ_CORPUS) scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: deps
	FUZZ_CORPUS= scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

bench: build
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-rpm $(BUILD)-update-road $(BUILD)-release-road $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) out

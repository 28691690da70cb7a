# Thin entry points. `make run` and `make test` set up everything they need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps page build run test test-cpp test-web test-e2e test-package package bench clean

all: build

deps:
	scripts/install-deps.sh

# The boot page's static export, which the program embeds.
page: deps
	cd web && npm run build

build: page
	cmake -S desktop -B $(BUILD) -DCORVANTA_AUTOMATION=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/corvanta-desktop

test: build
	$(MAKE) --no-print-directory test-web test-cpp test-e2e test-package

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-web:
	cd web && npx vitest run

test-e2e:
	e2e/run.sh $(BUILD)

# The .deb from the build directory, and the .rpm from a second one whose
# program reports the "rpm" package kind to its updater.
package: build
	rm -rf $(BUILD)/packages $(BUILD)-rpm/packages
	cd $(BUILD) && cpack
	cmake -S desktop -B $(BUILD)-rpm -DCORVANTA_PACKAGE_KIND=rpm -DCORVANTA_AUTOMATION=OFF -DCORVANTA_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-rpm -j $(JOBS)
	cd $(BUILD)-rpm && cpack

# The packages' contents, the distributions' checkers, and the .deb installed,
# started and removed (as root).
test-package: package
	CORVANTA_E2E_DEB="$$(ls $(abspath $(BUILD))/packages/*.deb)" CORVANTA_E2E_RPM="$$(ls $(abspath $(BUILD))-rpm/packages/*.rpm)" \
	  e2e/run.sh $(BUILD) e2e/package/package.test.mjs

bench: build
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-rpm out

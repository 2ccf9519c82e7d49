# Two commands do everything on a fresh Debian machine:
#   make run   installs what is missing, builds, runs the bundled example
#   make test  installs what is missing, builds, runs every test, then again under sanitizers

BUILD       ?= build
BUILD_ASAN  ?= build-asan
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES    := g++ cmake make libnewmat10-dev libgtest-dev libgmock-dev python3 libxml2-utils librsvg2-bin
SUDO        := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
WERROR      ?= ON

.PHONY: run test deps build build-asan unit unit-asan bench fuzz clean

run: build
	./$(BUILD)/sylvara --no-wait examples/tree.txt examples/data.txt

test: unit unit-asan

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSYLVARA_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYLVARA_SANITIZE=ON \
	  -DSYLVARA_WERROR=$(WERROR)
	cmake --build $(BUILD_ASAN) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

bench: build
	bench/run_all.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

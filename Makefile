# Two commands do everything on a fresh Debian machine:
#   make run   installs what is missing, builds, runs the bundled example
#   make test  installs what is missing, builds, runs every test, then again under sanitizers,
#              then builds the R package and runs its tests
#   make cluster-test  (as root, or with sudo) runs the README's Slurm recipe on a cluster of one
#              node that it starts and stops itself

BUILD       ?= build
BUILD_ASAN  ?= build-asan
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
R_PACKAGES  := r-base-core r-base-dev r-cran-rcpp r-cran-ape r-cran-jsonlite r-cran-generics r-cran-nlme \
               r-cran-testthat r-cran-metafor r-cran-metadat
# What the program needs to build and run; the tests need more (R only for them).
PACKAGES    := g++ cmake make libopenblas-dev liblapacke-dev libutf8proc-dev libnlopt-dev \
               libboost-dev libssl-dev libeigen3-dev
TEST_PACKAGES := clang-format libgtest-dev libgmock-dev nlohmann-json3-dev python3 libxml2-utils \
               librsvg2-bin libfast-float-dev \
               $(R_PACKAGES)
BUILD_R     ?= build-r
# The library without its debugging symbols (11 MB with them: R compiles with -g). Its other
# symbols stay, for the compiled-code check of R CMD check.
R_INSTALL_ENV := _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB='strip --strip-debug'
# Slurm's controller, node daemon and commands, and munge, for a cluster of one node.
CLUSTER_PACKAGES := slurm-wlm slurmctld slurmd slurm-client munge procps
FUZZ_PACKAGES := clang libclang-rt-14-dev
# The page: the engine compiled to WebAssembly by Debian's emscripten, and the browser its test
# drives. Debian's emscripten finds its JavaScript tools among Debian's node modules.
BUILD_PAGE  ?= build-page
PAGE_PACKAGES := emscripten libeigen3-dev libboost-dev libfast-float-dev python3 dpkg-dev
PAGE_TEST_PACKAGES := chromium chromium-driver python3-selenium
PAGE_ENV    := NODE_PATH=/usr/share/nodejs:/usr/lib/nodejs
BUILD_FUZZ  ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZERS     := fuzz_study_table fuzz_newick fuzz_run fuzz_tree_sample fuzz_pool
SUDO        := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
WERROR      ?= ON

.PHONY: run program test deps test-deps build build-asan unit unit-asan format-check bench fuzz \
        cluster-test clean r-package r-test r-check r-install page page-test

run: program
	./$(BUILD)/sylvara --no-wait examples/tree.txt examples/data.txt

# The program alone, without the tests and what they need.
program: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSYLVARA_WERROR=$(WERROR) -DSYLVARA_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

test: format-check unit unit-asan r-test page-test

# Every C++ file as the project's .clang-format lays it out.
format-check: test-deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

deps:
	@missing=""; for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

test-deps:
	$(MAKE) deps EXTRA_PACKAGES="$(TEST_PACKAGES) $(EXTRA_PACKAGES)"

build: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSYLVARA_WERROR=$(WERROR) -DSYLVARA_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan: test-deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYLVARA_SANITIZE=ON \
	  -DSYLVARA_WERROR=$(WERROR)
	cmake --build $(BUILD_ASAN) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# Each fuzzer runs FUZZ_SECONDS on its committed corpus plus what it found before (kept in the
# build folder); any crash, leak, sanitizer report or time-out fails the target.
fuzz:
	$(MAKE) deps EXTRA_PACKAGES="$(FUZZ_PACKAGES)"
	CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYLVARA_FUZZ=ON \
	  -DSYLVARA_TESTS=OFF -DSYLVARA_WERROR=$(WERROR)
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@set -e; for f in $(FUZZERS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$f $(BUILD_FUZZ)/findings/$$f; \
	  echo "== $$f for $(FUZZ_SECONDS) s"; \
	  ./$(BUILD_FUZZ)/$$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=$(BUILD_FUZZ)/findings/$$f/ \
	    $(BUILD_FUZZ)/corpus/$$f tests/fuzz/corpus/$$f; \
	done

# The R package: r/ with the engine's sources, built into a source tarball and installed into a
# library of its own under $(BUILD_R) (`make r-install` installs it for R's users instead).
r-package: test-deps
	r/assemble.sh $(BUILD_R)/sylvara
	rm -f $(BUILD_R)/sylvara_*.tar.gz
	cd $(BUILD_R) && R CMD build --no-build-vignettes sylvara
	mkdir -p $(BUILD_R)/library $(BUILD_R)/binary
	rm -f $(BUILD_R)/binary/sylvara_*
	cd $(BUILD_R)/binary && MAKEFLAGS=-j$(JOBS) $(R_INSTALL_ENV) R CMD INSTALL --build \
	  --library=$(CURDIR)/$(BUILD_R)/library $(CURDIR)/$(BUILD_R)/sylvara_*.tar.gz

# The package's tests, its figures compared with those of the command-line program and of
# metafor. R's BLAS keeps to two threads there: metafor's small dense fits take four times as
# long spread over every core of a busy machine.
R_TEST_ENV := SYLVARA_CLI=$(CURDIR)/$(BUILD)/sylvara OPENBLAS_NUM_THREADS=2
r-test: r-package build
	cd $(BUILD_R)/sylvara/tests && $(R_TEST_ENV) R_LIBS=$(CURDIR)/$(BUILD_R)/library \
	  Rscript testthat.R

# R CMD check of the tarball; any WARNING or ERROR fails.
r-check: r-package build
	cd $(BUILD_R) && $(R_TEST_ENV) MAKEFLAGS=-j$(JOBS) $(R_INSTALL_ENV) \
	  R CMD check --no-manual sylvara_*.tar.gz
	! grep -E "^Status: .*(WARNING|ERROR)" $(BUILD_R)/sylvara.Rcheck/00check.log

# The binary package r-package built, installed without compiling the engine again.
r-install: r-package
	$(R_INSTALL_ENV) R CMD INSTALL $(BUILD_R)/binary/sylvara_*.tar.gz

# The README's job array of slices and its pool job on a real Slurm: byte for byte the documents
# of one run over all the trees; with a task cancelled, pool names the trees that are missing.
cluster-test: build
	$(MAKE) deps EXTRA_PACKAGES="$(CLUSTER_PACKAGES)"
	$(SUDO) tests/cluster/slurm_slices.sh $(BUILD)

# The page: one HTML file with the engine inside, $(BUILD_PAGE)/sylvara.html. NLopt and utf8proc
# are built from Debian's sources first (web/build_dependencies.sh).
page:
	$(MAKE) deps EXTRA_PACKAGES="$(PAGE_PACKAGES)"
	$(PAGE_ENV) web/build_dependencies.sh $(BUILD_PAGE)/deps
	$(PAGE_ENV) emcmake cmake -S . -B $(BUILD_PAGE)/engine -DCMAKE_BUILD_TYPE=Release \
	  -DSYLVARA_TESTS=OFF -DSYLVARA_WERROR=$(WERROR) \
	  -DCMAKE_FIND_ROOT_PATH=$(CURDIR)/$(BUILD_PAGE)/deps \
	  -DBoost_INCLUDE_DIR=$(CURDIR)/$(BUILD_PAGE)/deps/include -DBoost_NO_BOOST_CMAKE=ON \
	  -DEigen3_DIR=/usr/share/eigen3/cmake
	$(PAGE_ENV) cmake --build $(BUILD_PAGE)/engine -j $(JOBS)
	/usr/bin/python3 web/assemble_page.py web/page $(BUILD_PAGE)/engine/sylvara_engine.js \
	  examples $(BUILD_PAGE)/sylvara.html

# The page in headless Chromium, its figures against the program's on the same files; the
# screenshot of the finished page is left in $(BUILD_PAGE)/artefacts.
page-test: page build
	$(MAKE) deps EXTRA_PACKAGES="$(PAGE_TEST_PACKAGES)"
	/usr/bin/python3 tests/page/page_test.py $(BUILD_PAGE)/sylvara.html $(BUILD)/sylvara \
	  $(BUILD_PAGE)/artefacts

bench: build
	bench/run_all.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_R) $(BUILD_PAGE)

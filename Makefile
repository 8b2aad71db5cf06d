# Developer entry points.
#
#   make demo    install what is missing, build and install the R package
#                into build/Rlib, and fit the built-in example
#   make test    install what is missing, then run every test: the C++
#                suites (plain and under ASan+UBSan), the R tests, and
#                R CMD check on the built package
#   make fuzz    build the libFuzzer targets (clang, ASan+UBSan) in
#                build-fuzz and run each for FUZZ_SECONDS (default 600),
#                the kernel paths once per instruction set, at most 4 at
#                once; `make test` runs each for FUZZ_CI_SECONDS (default 20)
#   make bench   build the benchmarks in build-bench and run them: the
#                update kernels against level 1 and the BLAS, the
#                Cholesky phases on grid Laplacians, vatel against CHOLMOD
#                and Eigen (when libsuitesparse-dev and libeigen3-dev are
#                installed), and (with the package
#                installed into build/Rlib) vatel against Matrix::Cholesky
#                and a rq_sparse fit; one BLAS thread throughout
#
# Missing Debian packages are installed with --no-install-recommends, so
# no unrelated R packages come along.

DEBIAN_PACKAGES := r-base-core r-base-dev r-cran-matrix r-cran-testthat \
                   r-cran-knitr r-cran-markdown r-cran-deldir qpdf \
                   libopenblas-dev cmake g++ make libgtest-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS := $(shell nproc 2>/dev/null || echo 2)
BUILD := build
RLIB := $(abspath $(BUILD))/Rlib
R_ENV := R_LIBS=$(RLIB) _R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(BUILD)/vatel_$(VERSION).tar.gz

.PHONY: all rbuild deps cmake-build ctest asan rpackage rtest checkbashisms rcheck test demo \
        bench bench-deps clean fuzz-deps fuzz-build fuzz fuzz-ci

all: cmake-build

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

cmake-build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)

ctest: cmake-build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVATEL_SANITIZE=ON
	cmake --build $(BUILD)-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j$(JOBS)

rbuild: deps
	mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-build-vignettes ..

rpackage: rbuild
	mkdir -p $(RLIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL -l $(RLIB) $(TARBALL)

rtest: rpackage
	$(R_ENV) Rscript -e 'testthat::test_dir("tests/testthat", package = "vatel", load_package = "installed", stop_on_failure = TRUE)'

# R CMD check --as-cran on a tarball built with its vignette.  The PDF
# manual is not checked (--no-manual): it needs LaTeX, which is not part of
# the set-up.  --as-cran wants the checkbashisms script for configure and
# cleanup; when it is not installed, it is taken out of Debian's devscripts
# package into build/tools without installing that package.  The check fails
# on any ERROR or WARNING, and on any NOTE but the GNU make one and those of
# the CRAN incoming checks that need the network or a clock.
CHECK_DIR := $(BUILD)/check
TOOLS := $(abspath $(BUILD))/tools
ALLOWED_NOTES := GNU extensions in Makefiles|CRAN incoming feasibility|future file timestamps

$(TOOLS)/usr/bin/checkbashisms:
	mkdir -p $(TOOLS)
	cd $(TOOLS) && { apt-get download devscripts 2>/dev/null || \
	  { $(SUDO) apt-get update -qq && apt-get download devscripts; }; } && \
	  dpkg-deb --fsys-tarfile devscripts_*.deb | tar -x ./usr/bin/checkbashisms && \
	  rm -f devscripts_*.deb

checkbashisms: deps
	@command -v checkbashisms >/dev/null || $(MAKE) --no-print-directory $(TOOLS)/usr/bin/checkbashisms

rcheck: rpackage checkbashisms
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && $(R_ENV) MAKEFLAGS=-j$(JOBS) R CMD build ../..
	cd $(CHECK_DIR) && $(R_ENV) PATH="$$PATH:$(TOOLS)/usr/bin" MAKEFLAGS=-j$(JOBS) \
	  R CMD check --as-cran --no-manual vatel_$(VERSION).tar.gz
	@log=$(CHECK_DIR)/vatel.Rcheck/00check.log; tail -n 1 "$$log"; \
	if grep -qE '^Status:.*(WARNING|ERROR)' "$$log"; then \
	  echo "R CMD check reported warnings or errors"; exit 1; fi; \
	notes=$$(sed -n 's/^Status:.*[^0-9]\([0-9][0-9]*\) NOTE.*/\1/p' "$$log"); \
	expected=$$(grep -E '^\* .*\.\.\. *NOTE' "$$log" | grep -cE '$(ALLOWED_NOTES)'); \
	if [ "$${notes:-0}" -ne "$$expected" ]; then \
	  grep -E '^\* .*\.\.\. *NOTE' "$$log"; \
	  echo "R CMD check reported notes beyond the expected ones"; exit 1; fi

test: ctest rtest asan rcheck fuzz-ci

# Fuzzing: clang's libFuzzer under AddressSanitizer and UBSan.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_BUILD := $(BUILD)-fuzz
FUZZ_TARGETS := fuzz_sparse_kit fuzz_cholesky fuzz_kernels fuzz_solvers
# The kernel paths are fuzzed at every instruction set: @ISA caps them.
FUZZ_RUNS := fuzz_sparse_kit fuzz_cholesky fuzz_kernels fuzz_solvers \
             fuzz_kernels@avx2 fuzz_kernels@portable fuzz_cholesky@avx2 fuzz_cholesky@portable
FUZZ_SECONDS ?= 600
FUZZ_CI_SECONDS ?= 20
FUZZ_PARALLEL ?= 4

fuzz-deps:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(FUZZ_PACKAGES)"

fuzz-build: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVATEL_FUZZ=ON -DVATEL_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_RUNS)

fuzz-ci: fuzz-build
	tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_CI_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_RUNS)

demo: rpackage
	$(R_ENV) Rscript inst/scripts/rq_sparse_demo.R

# Benchmarks: ratios against a peer measured in one run, never part of `make test`.
# The peers of the benchmarks (never dependencies of the library).
BENCH_PACKAGES := libsuitesparse-dev libeigen3-dev coinor-clp

bench-deps:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(BENCH_PACKAGES)"

bench: bench-deps rpackage
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DVATEL_BENCH=ON -DVATEL_TESTS=OFF
	cmake --build $(BUILD)-bench -j$(JOBS)
	OPENBLAS_NUM_THREADS=1 $(BUILD)-bench/bench/bench_kernels
	OPENBLAS_NUM_THREADS=1 $(BUILD)-bench/bench/bench_cholesky
	if [ -x $(BUILD)-bench/bench/bench_ordering ]; then \
	  OMP_THREAD_LIMIT=1 OPENBLAS_NUM_THREADS=1 $(BUILD)-bench/bench/bench_ordering; fi
	if [ -x $(BUILD)-bench/bench/bench_vs_cholmod ]; then \
	  OPENBLAS_NUM_THREADS=1 OMP_THREAD_LIMIT=1 $(BUILD)-bench/bench/bench_vs_cholmod; fi
	OPENBLAS_NUM_THREADS=1 $(BUILD)-bench/bench/bench_normal_matrix
	OMP_THREAD_LIMIT=1 $(BUILD)-bench/bench/bench_iteration_kernels
	OPENBLAS_NUM_THREADS=1 $(R_ENV) Rscript bench/bench_vs_matrix.R
	OPENBLAS_NUM_THREADS=1 $(R_ENV) Rscript bench/bench_rq_grid.R
	OPENBLAS_NUM_THREADS=1 $(R_ENV) Rscript bench/bench_fits.R

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-bench $(FUZZ_BUILD)

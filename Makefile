# make run    install what is missing, build the executable alone, run it in the
#             foreground on ports 8080 (fetch) and 8081 (replay), events on
#             standard error
# make install  build, then install into $(DESTDIR)$(PREFIX) (PREFIX=/usr/local
#             unless set): sbin/internet-proxy, its manual page, the README,
#             SECURITY.md, the operator's and the architecture guides and an
#             example logrotate stanza
# make deb    the Debian package, built with dpkg-buildpackage from a copy of the
#             tree in build-deb/ (the tree itself stays clean):
#             build-deb/internet-proxy_<version>_<arch>.deb
# make test   install, then in order, the cheap checks first so that they fail fast:
#             format-check   every source file as clang-format-14 would leave it
#             test-analysis  the whole tree built with clang and
#                            -Wthread-safety -Werror: a guarded field used
#                            without its lock fails the build (build-clang/)
#             test-plain     the default build (g++) and its suite
#             test-clang     the suite as built by test-analysis: a second
#                            compiler's view of the same tests
#             test-release   the Release build (g++ -O3) and its suite: the
#                            optimiser's extra warnings, and code that only
#                            misbehaves when optimised (build-release/)
#             test-asan      AddressSanitizer + UndefinedBehaviorSanitizer
#             test-tsan      the threaded suites under ThreadSanitizer
#             test-fuzz      the fuzz targets for a bounded time
#             test-windows   the Windows executable cross-built with mingw-w64
#                            (build-windows/), its unit tests, a foreground run
#                            and the service cycle under Wine
#             test-package   make deb, then the package's contents, its unit's
#                            exposure, lintian, and (as root, when the package
#                            is not installed already) an install and a purge
# make bench  build and run the benchmarks (bench/load.sh needs more packages)
# make format reformat every source file with the same clang-format-14
#
# -Werror holds in every build type, as each optimiser warns differently:
# RelWithDebInfo (the default: build/), Release (build-release/), Debug
# (build-asan/, build-tsan/, and with clang build-clang/ and build-fuzz/) and
# MinSizeRel. No target builds MinSizeRel, which differs from Release only in
# -Os; after a change to compiler flags or to code near a known false warning,
# check it by hand:
#   cmake -S . -B build-minsizerel -DCMAKE_BUILD_TYPE=MinSizeRel
#   cmake --build build-minsizerel -j2

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 30
# Named by version, as scripts/install-deps installs them: another version
# formats differently or finds other thread-safety faults, and a fresh machine
# must judge the sources as this one does.
CLANG_FORMAT := clang-format-14
CLANG_CC := clang-14
CLANG_CXX := clang++-14
SOURCE_DIRS := base digest fleet host platform proxy recording tests bench
# Every C++ source file; a build directory holds generated files only.
SOURCES = $(shell find $(SOURCE_DIRS) -type d -name 'build*' -prune -o -type f \
            \( -name '*.h' -o -name '*.cc' \) -print | sort)

.PHONY: all deps build run install deb test format-check test-analysis test-plain test-clang \
        test-release test-asan test-tsan test-fuzz test-windows test-package bench format clean

all: build

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B build
	cmake --build build -j $(JOBS)

# The executable alone: a first run waits for no test or benchmark.
run: deps
	cmake -S . -B build
	cmake --build build -j $(JOBS) --target internet-proxy
	INTERNET_PROXY_EVENT_LOG=stderr ./build/internet-proxy -n -p8080

# What it installs alone is built; DESTDIR, when set, is taken from the
# environment by cmake --install.
install: deps
	cmake -S . -B build
	cmake --build build -j $(JOBS) --target internet-proxy man-page
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

deb: deps
	JOBS=$(JOBS) ./scripts/build-deb

test: format-check test-analysis test-plain test-clang test-release test-asan test-tsan test-fuzz \
      test-windows test-package

# Prints clang-format's view of each difference, then the files to fix.
format-check: deps
	@unformatted=""; \
	for file in $(SOURCES); do \
	  $(CLANG_FORMAT) --dry-run --Werror "$$file" || unformatted="$$unformatted $$file"; \
	done; \
	if [ -n "$$unformatted" ]; then \
	  echo "format-check: not formatted as $(CLANG_FORMAT) would (make format fixes them):" >&2; \
	  for file in $$unformatted; do echo "  $$file" >&2; done; \
	  exit 1; \
	fi

# Debug: the analysis does not depend on optimisation, and it builds fastest.
test-analysis: deps
	CC=$(CLANG_CC) CXX=$(CLANG_CXX) cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-clang -j $(JOBS)

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS) -LE "slow|alone"

test-clang: test-analysis
	ctest --test-dir build-clang --output-on-failure -j $(JOBS) -LE "slow|alone"

test-release: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j $(JOBS)
	ctest --test-dir build-release --output-on-failure -j $(JOBS) -LE "slow|alone"

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPROXY_SANITIZE=address -DPROXY_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE "slow|alone"

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPROXY_SANITIZE=thread -DPROXY_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L threaded -LE "slow|alone"

test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DPROXY_BUILD_FUZZ=ON \
	  -DPROXY_BUILD_TESTS=OFF -DPROXY_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	./tests/fuzz/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# Installs mingw-w64, GoogleTest's sources and Wine itself when missing; the
# Wine prefix lives in build-windows/wine-prefix, never in ~/.wine.
test-windows:
	JOBS=$(JOBS) ./scripts/test-windows

test-package: deb
	JOBS=$(JOBS) ./scripts/test-package

bench: build
	./scripts/install-deps --bench
	for b in build/bench/*_bench; do $$b; done

format: deps
	$(CLANG_FORMAT) -i $(SOURCES)

clean:
	rm -rf build build-clang build-release build-minsizerel build-asan build-tsan build-fuzz \
	  build-windows build-deb

# make run   install what is missing, build, run the proxy in the foreground
#            on ports 8080 (fetch) and 8081 (replay), events on standard error
# make test  install, build, run every test; then the same suite under
#            AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
#            suites under ThreadSanitizer, and the fuzz targets for a bounded time
#            (after checking that every source file is formatted as
#            clang-format-14 would leave it)
# make bench build and run the benchmarks (bench/load.sh needs more packages)
# make format reformat every source file with the same clang-format-14

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
# Named by version, as scripts/install-deps installs it: another version
# formats differently, and a fresh machine must judge the sources as this
# one does.
CLANG_FORMAT := clang-format-14
SOURCE_DIRS := base digest host platform proxy recording tests bench
# Every C++ source file; a build directory holds generated files only.
SOURCES = $(shell find $(SOURCE_DIRS) -type d -name 'build*' -prune -o -type f \
            \( -name '*.h' -o -name '*.cc' \) -print | sort)

.PHONY: all deps build run test format-check test-plain test-asan test-tsan test-fuzz bench format clean

all: build

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B build
	cmake --build build -j $(JOBS)

run: build
	INTERNET_PROXY_EVENT_LOG=stderr ./build/internet-proxy -n -p8080

test: format-check test-plain test-asan test-tsan test-fuzz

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

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS) -LE slow

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPROXY_SANITIZE=address -DPROXY_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE slow

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPROXY_SANITIZE=thread -DPROXY_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L threaded -LE slow

test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DPROXY_BUILD_FUZZ=ON \
	  -DPROXY_BUILD_TESTS=OFF -DPROXY_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	./tests/fuzz/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: build
	./scripts/install-deps --bench
	for b in build/bench/*_bench; do $$b; done

format: deps
	$(CLANG_FORMAT) -i $(SOURCES)

clean:
	rm -rf build build-asan build-tsan build-fuzz

# make run   - install what is missing, build the program alone, start it
# make install - build, then install below PREFIX (default /usr/local), under DESTDIR if set
# make deb   - build, then the Debian package in $(BUILD)/package
# make test  - install, build everything, then every test inside an isolated network namespace
# make bench - build and run the benchmarks (isolated too)
# make fuzz  - build the libFuzzer targets in build-fuzz/ and run each for FUZZ_SECONDS
# SAN=1      - AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/

JOBS  ?= $(shell nproc)
ifeq ($(SAN),1)
BUILD ?= build-san
CMAKE_FLAGS += -DQUINDREL_SANITIZE=ON
else
BUILD ?= build
endif

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
# make test runs every fuzz target briefly over its kept corpus, twice JOBS at once (at most 8).
FUZZ_SMOKE_SECONDS ?= 10
FUZZ_SMOKE_JOBS ?= $(shell echo $$(( $(JOBS) * 2 < 8 ? $(JOBS) * 2 : 8 )))

.PHONY: setup configure build run install deb test bench fuzz fuzz-build format clean

setup:
	scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

# The program and what it needs, not every test program.
run: setup configure
	cmake --build $(BUILD) -j $(JOBS) --target quindrel
	$(BUILD)/app/quindrel

PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb: build
	cd $(BUILD) && cpack -G DEB

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUINDREL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16

fuzz-build: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzz_all -j $(JOBS)

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_SECONDS) $(JOBS)

ifeq ($(SAN),1)
BENCHES = true
else
BENCHES = cmake --build $(BUILD) --target benches -j 1
endif

# The fuzz targets' build and pass and the benchmarks' build run beside the tests, at the
# lowest priority: they take the processor time the tests leave while they wait on sockets,
# sound and windows. Their reports follow the tests'. Each fuzz target runs for its seconds
# whatever processor time it gets, so more of them at once end the pass, and what it takes
# from the tests, sooner.
FUZZ_TARGETS = cmake --build $(FUZZ_BUILD) --target fuzz_all -j $(JOBS) > $(FUZZ_BUILD)/build.log 2>&1 \
  || { tail -n 40 $(FUZZ_BUILD)/build.log; echo "the fuzz targets did not build"; exit 1; }
test: build $(FUZZ_BUILD)/build.ninja
	@nice -n 19 sh -c '$(FUZZ_TARGETS); scripts/fuzz $(FUZZ_SMOKE_SECONDS) $(FUZZ_SMOKE_JOBS)' \
	  > $(FUZZ_BUILD)/smoke.log 2>&1 & fuzz=$$!; \
	nice -n 19 $(BENCHES) > $(BUILD)/benches.log 2>&1 & benches=$$!; \
	scripts/isolated ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error; \
	tests=$$?; wait $$fuzz; fuzzed=$$?; wait $$benches; built=$$?; cat $(FUZZ_BUILD)/smoke.log; \
	[ $$built -eq 0 ] || { tail -n 40 $(BUILD)/benches.log; echo "the benchmarks did not build"; }; \
	[ $$tests -eq 0 ] && [ $$fuzzed -eq 0 ] && [ $$built -eq 0 ]

bench: build
	cmake --build $(BUILD) --target benches -j $(JOBS)
	scripts/isolated $(BUILD)/bench/quindrel_bench $(BENCH_ARGS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san build-fuzz

# make run   - install what is missing, build, start the program
# make test  - the same, then every test inside an isolated network namespace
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
# make test runs every fuzz target briefly over its kept corpus.
FUZZ_SMOKE_SECONDS ?= 10

.PHONY: setup configure build run test bench fuzz fuzz-build format clean

setup:
	scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/quindrel

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUINDREL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16

fuzz-build: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzz_all -j $(JOBS)

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_SECONDS) $(JOBS)

# The fuzz pass runs beside the tests, at the lowest priority: it takes the processor time
# the tests leave while they wait on sockets, sound and windows. Its report follows theirs.
test: build fuzz-build
	@nice -n 19 scripts/fuzz $(FUZZ_SMOKE_SECONDS) $(JOBS) > $(FUZZ_BUILD)/smoke.log 2>&1 & fuzz=$$!; \
	scripts/isolated ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error; \
	tests=$$?; wait $$fuzz; fuzzed=$$?; cat $(FUZZ_BUILD)/smoke.log; \
	[ $$tests -eq 0 ] && [ $$fuzzed -eq 0 ]

bench: build
	scripts/isolated $(BUILD)/bench/quindrel_bench $(BENCH_ARGS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san build-fuzz

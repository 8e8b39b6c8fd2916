# make run   - install what is missing, build, start the program
# make test  - the same, then every test inside an isolated network namespace
# make bench - build and run the benchmarks (isolated too)
# SAN=1      - AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/

JOBS  ?= $(shell nproc)
ifeq ($(SAN),1)
BUILD ?= build-san
CMAKE_FLAGS += -DQUINDREL_SANITIZE=ON
else
BUILD ?= build
endif

.PHONY: setup configure build run test bench format clean

setup:
	scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/quindrel

test: build
	scripts/isolated ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error

bench: build
	scripts/isolated $(BUILD)/bench/quindrel_bench $(BENCH_ARGS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san

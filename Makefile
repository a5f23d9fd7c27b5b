# Thin wrapper over CMake + Ninja.
#   make run    build and run the main job (the interpreter on an example)
#   make test   build and run every test
BUILD ?= build
SAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-torture bench format clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

run: build
	./$(BUILD)/brindle examples/hello.lua

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

# Same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=$(SAN_BUILD) CMAKE_FLAGS="-DBRINDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# Sanitizers plus a full collection at every allocation check.
test-torture:
	$(MAKE) test BUILD=build-torture CMAKE_FLAGS="-DBRINDLE_SANITIZE=ON -DBRINDLE_GC_TORTURE=ON -DCMAKE_BUILD_TYPE=Debug"

bench:
	cmake -S . -B build-bench -G Ninja -DBRINDLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-torture build-bench

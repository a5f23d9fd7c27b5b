# Thin wrapper over CMake + Ninja.
#   make run    build and run the main job (the interpreter on an example)
#   make test   build and run every test (the out-of-memory sample apart)
#   make test-oom       the out-of-memory sample, under the sanitizers
#   make test-oom-full  every script test failing at each of its requests
BUILD ?= build
SAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-torture test-oom test-oom-full \
	bench format clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

run: build
	./$(BUILD)/brindle examples/hello.lua

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2 -LE oom

# Same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=$(SAN_BUILD) CMAKE_FLAGS="-DBRINDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# Sanitizers plus a full collection at every allocation check.
test-torture:
	$(MAKE) test BUILD=build-torture CMAKE_FLAGS="-DBRINDLE_SANITIZE=ON -DBRINDLE_GC_TORTURE=ON -DCMAKE_BUILD_TYPE=Debug"

# The script tests again, each with the allocator failing at an even sample
# of its requests (the oom.* tests), under the sanitizers.
test-oom:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DBRINDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SAN_BUILD)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j2 -L oom

# Every script test failing at every one of its requests, in turn, first
# with each later request failing too, then with only that one.  Long:
# OOM_JOBS runs at a time.
OOM_JOBS ?= 4
OOM_SCRIPTS = $$(ls *.lua | grep -v '^helper\.lua$$')
test-oom-full:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DBRINDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SAN_BUILD)
	cd tests/scripts && \
	  export LUA_CPATH="$(CURDIR)/$(SAN_BUILD)/tests/modules/?.so;;" \
	    LUA_PATH="./?.lua;./modules/?.lua;;" \
	    BRINDLEC="$(CURDIR)/$(SAN_BUILD)/brindlec" && \
	  status=0; \
	  for mode in "" --once; do \
	    $(CURDIR)/$(SAN_BUILD)/tests/oom_sweep --samples 0 -j $(OOM_JOBS) $$mode \
	      --interpreter $(CURDIR)/$(SAN_BUILD)/brindle $(OOM_SCRIPTS) || status=1; \
	  done; \
	  exit $$status

bench:
	cmake -S . -B build-bench -G Ninja -DBRINDLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-torture build-bench

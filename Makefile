# Thin wrapper over CMake + Ninja.
#   make run    build and run the main job (the interpreter on an example)
#   make test   build and run every test (the out-of-memory sample apart)
#   make test-oom       the out-of-memory sample, under the sanitizers
#   make test-oom-full  every script test failing at each of its requests
BUILD ?= build
SAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-torture test-gen test-oom test-oom-full \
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

# Sanitizers with every universe collected generationally: once as it runs
# (objects age as in a real program, so a missing barrier loses a young
# object), once with a minor collection at every allocation check.
test-gen:
	$(MAKE) test BUILD=build-gen CMAKE_FLAGS="-DBRINDLE_SANITIZE=ON -DBRINDLE_GC_GENERATIONAL=ON -DCMAKE_BUILD_TYPE=Debug"
	$(MAKE) test BUILD=build-gen-torture CMAKE_FLAGS="-DBRINDLE_SANITIZE=ON -DBRINDLE_GC_TORTURE=ON -DBRINDLE_GC_GENERATIONAL=ON -DCMAKE_BUILD_TYPE=Debug"

# The script tests again, each with the allocator failing at an even sample
# of its requests (the oom.* tests), under the sanitizers.
test-oom:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DBRINDLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SAN_BUILD)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j2 -L oom

# Every script test failing at every one of its requests, in turn, first
# with each later request failing too, then with only that one.  A script
# with more than OOM_POINTS requests gets that many, evenly spread.  Long:
# OOM_JOBS runs at a time.
OOM_JOBS ?= 4
OOM_POINTS ?= 4000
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
	    $(CURDIR)/$(SAN_BUILD)/tests/oom_sweep --samples $(OOM_POINTS) -j $(OOM_JOBS) $$mode \
	      --interpreter $(CURDIR)/$(SAN_BUILD)/brindle $(OOM_SCRIPTS) || status=1; \
	  done; \
	  exit $$status

# Builds and installs into PREFIX (default /usr/local): libraries, headers,
# tools, the pkg-config file, the CMake package, man pages and docs.
#   make install PREFIX=~/.local
PREFIX ?= /usr/local
.PHONY: install
install:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD)
	cmake --install $(BUILD)

bench:
	cmake -S . -B build-bench -G Ninja -DBRINDLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-torture build-gen build-gen-torture build-bench

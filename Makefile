# Drives the two build trees: build/host (the test platform) and build/ppc
# (the board image). `make` builds both, `make run` boots the reference board
# in QEMU, `make test` runs everything CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

HOST_DIR := $(BUILD)/host
PPC_DIR := $(BUILD)/ppc
SETUP_STAMP := $(BUILD)/.setup-done

.PHONY: all setup host ppc run test unit boot clean

all: host ppc

# tools/setup is idempotent; it runs again only when it changes.
$(SETUP_STAMP): tools/setup
	tools/setup
	@mkdir -p $(BUILD) && touch $@

setup: $(SETUP_STAMP)

$(HOST_DIR)/build.ninja: $(SETUP_STAMP) CMakeLists.txt
	cmake -S . -B $(HOST_DIR) $(CMAKE_GEN) -DORVEK_TARGET=host -DCMAKE_BUILD_TYPE=Debug

$(PPC_DIR)/build.ninja: $(SETUP_STAMP) CMakeLists.txt cmake/toolchain-ppc.cmake
	cmake -S . -B $(PPC_DIR) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-ppc.cmake \
	  -DCMAKE_BUILD_TYPE=

host: $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) -j $(JOBS)

ppc: $(PPC_DIR)/build.ninja
	cmake --build $(PPC_DIR) -j $(JOBS)
	tools/check-ppc-headers $(PPC_DIR)

run: ppc
	tests/boot/run-qemu --interactive --image $(PPC_DIR)/kestrum \
	  --dtb $(PPC_DIR)/arch/powerpc/boot/dts/mpc8544ds.dtb

unit: host
	cd $(HOST_DIR) && ctest -L unit -j $(JOBS) --output-on-failure

# Tests labelled "pending" wait for kernel features that do not exist yet;
# they are built and registered, but not run.
boot: ppc
	cd $(PPC_DIR) && ctest -L boot -LE pending -j $(JOBS) --output-on-failure

test: all
	tools/check-tree
	tools/check-cross-headers
	cd $(HOST_DIR) && ctest -LE pending -j $(JOBS) --output-on-failure
	cd $(PPC_DIR) && ctest -LE pending -j $(JOBS) --output-on-failure

clean:
	rm -rf $(HOST_DIR) $(PPC_DIR)

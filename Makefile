# Drives the build trees: build/host (the test platform), build/ppc (the
# board image) and build/fuzz (the fuzz targets, built with clang). `make`
# builds the first two, `make run` boots the reference board in QEMU to a
# shell (`make run-flash`: from its flash alone), `make test` runs everything
# CI runs, `make fuzz` runs every fuzz target for FUZZ_TIME seconds,
# FUZZ_PARALLEL at a time. `make size` prints where the bytes of the board
# image go (tools/size-report) and writes the table into docs/size.md. Each
# step of set-up, build and test records what it cost (tools/build-cost, in
# $(BUILD)/cost); `make test` ends with the report, `make cost` prints it.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

HOST_DIR := $(BUILD)/host
PPC_DIR := $(BUILD)/ppc
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_CLANG ?= clang-19
FUZZ_TIME ?= 60
FUZZ_PARALLEL ?= 4
SETUP_STAMP := $(BUILD)/.setup-done
COST := tools/build-cost --dir $(BUILD)/cost

.PHONY: all setup host ppc size fuzz-build fuzz run run-flash test unit boot bench cost clean

all: host ppc

# tools/setup is idempotent; it runs again only when it changes. (It installs
# the interpreter tools/build-cost runs on, so it is not counted.)
$(SETUP_STAMP): tools/setup
	tools/setup
	@mkdir -p $(BUILD) && touch $@

setup: $(SETUP_STAMP)

$(HOST_DIR)/build.ninja: $(SETUP_STAMP) CMakeLists.txt
	$(COST) run "host configure" -- cmake -S . -B $(HOST_DIR) $(CMAKE_GEN) -DORVEK_TARGET=host -DCMAKE_BUILD_TYPE=Debug

$(PPC_DIR)/build.ninja: $(SETUP_STAMP) CMakeLists.txt cmake/toolchain-ppc.cmake
	$(COST) run "board configure" -- cmake -S . -B $(PPC_DIR) $(CMAKE_GEN) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-ppc.cmake -DCMAKE_BUILD_TYPE=

$(FUZZ_DIR)/build.ninja: $(SETUP_STAMP) CMakeLists.txt cmake/target-fuzz.cmake
	$(COST) run "fuzz configure" -- cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DORVEK_TARGET=fuzz -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=$(FUZZ_CLANG) -DCMAKE_CXX_COMPILER=$(FUZZ_CLANG:clang%=clang++%) \
	  -DCMAKE_ASM_COMPILER=$(FUZZ_CLANG)

host: $(HOST_DIR)/build.ninja
	$(COST) run "host build" -- cmake --build $(HOST_DIR) -j $(JOBS)

ppc: $(PPC_DIR)/build.ninja
	$(COST) run "board build" -- cmake --build $(PPC_DIR) -j $(JOBS)
	tools/check-ppc-headers $(PPC_DIR)

# The image's text, read-only data, data and bss by directory, embedded
# library and symbol table, and its raw and lzma-compressed sizes, printed
# and written into docs/size.md (which `make test` checks against the build).
size: ppc
	tools/size-report --write docs/size.md $(PPC_DIR)/kestrum.map $(PPC_DIR)/kestrum

fuzz-build: $(FUZZ_DIR)/build.ninja
	$(COST) run "fuzz build" -- cmake --build $(FUZZ_DIR) -j $(JOBS)

# Every target from its seeds and the corpus of earlier runs; a crash input
# is left in $(FUZZ_DIR)/fuzz-runs/<target>/.
fuzz: fuzz-build
	ls $(FUZZ_DIR)/tests/fuzz/*_fuzz | xargs -P $(FUZZ_PARALLEL) -I{} sh -c \
	  'n=$$(basename {} _fuzz); tests/fuzz/run-fuzz --time $(FUZZ_TIME) --work $(FUZZ_DIR)/fuzz-runs {} \
	    $(FUZZ_DIR)/tests/fuzz/seeds/$$n tests/fuzz/$$n.dict'

# The reference board with the initramfs of tests/user/interactive.sh: a
# shell on the serial line; Ctrl-D at its prompt restarts the board and ends
# the run.
run: ppc
	tests/boot/run-qemu --interactive --image $(PPC_DIR)/kestrum \
	  --dtb $(PPC_DIR)/tests/user/initramfs_run.dtb \
	  --initramfs $(PPC_DIR)/tests/user/initramfs_run.cpio --initramfs-addr 0x03000000

# The reference board booted from its flash alone (usr/flash/make-flash,
# layout A) to a shell on the overlay root. The flash file is kept in
# $(FLASH_FILE) between runs, so what is written survives; remove it for a
# fresh image. "reboot" at the prompt ends the run.
FLASH_FILE ?= $(BUILD)/flash.bin

run-flash: ppc
	test -f $(FLASH_FILE) || cp $(PPC_DIR)/flash/layout-a.bin $(FLASH_FILE)
	tests/boot/run-qemu --interactive --image $(PPC_DIR)/kestrum \
	  --dtb $(PPC_DIR)/arch/powerpc/boot/dts/mpc8544ds.dtb --pflash $(FLASH_FILE)

unit: host
	cd $(HOST_DIR) && ctest -L unit -j $(JOBS) --output-on-failure

# Tests labelled "pending" wait for kernel features that do not exist yet;
# they are built and registered, but not run.
# The boot figures (tests/boot/boot-figures) are shown after a passing run.
BOOT_FIGURES := $(PPC_DIR)/tests/user/boot_figures.txt
# The board's network paths in guest instructions (tests/user/fastpath_bench.c),
# from its boot test's console, and the host's forwarding figures
# (tools/forwarding-figures), shown after a passing run too.
FASTPATH_LOG := $(PPC_DIR)/tests/user/fastpath_user_bench.serial.log
FORWARDING_FIGURES := $(HOST_DIR)/forwarding_figures.txt
SHOW_FASTPATH = test ! -f $(FASTPATH_LOG) || tr -d '\r' < $(FASTPATH_LOG) | \
  sed -n 's/^fastpath_bench: \(.*[0-9] [a-z ]*instructions\{0,1\}\)$$/board figure: \1/p'

boot: ppc
	cd $(PPC_DIR) && ctest -L boot -LE pending -j $(JOBS) --output-on-failure
	@test ! -f $(BOOT_FIGURES) || cat $(BOOT_FIGURES)
	@$(SHOW_FASTPATH)

test: all fuzz-build
	tools/size-report --check docs/size.md $(PPC_DIR)/kestrum.map $(PPC_DIR)/kestrum
	$(COST) run "tree checks" -- tools/check-tree --build $(PPC_DIR) --build $(HOST_DIR)
	$(COST) run "document checks" -- tools/check-readme --build $(HOST_DIR) --build $(PPC_DIR) --build $(FUZZ_DIR)
	tools/check-cross-headers
	$(COST) run "host tests" -- ctest --test-dir $(HOST_DIR) -LE pending -j $(JOBS) --output-on-failure
	@test ! -f $(FORWARDING_FIGURES) || cat $(FORWARDING_FIGURES)
	$(COST) run "board tests" -- ctest --test-dir $(PPC_DIR) -LE pending -j $(JOBS) --output-on-failure
	@test ! -f $(BOOT_FIGURES) || cat $(BOOT_FIGURES)
	@$(SHOW_FASTPATH)
	$(COST) run "fuzz tests" -- ctest --test-dir $(FUZZ_DIR) -L fuzz -j $(JOBS) --output-on-failure
	@$(MAKE) --no-print-directory cost

# Every benchmark program of bench/, optimised and without the sanitizers
# (the kernel, its libraries and lwIP alike), in the host tree, alone (the
# host tree's whole build, and so `make test`, builds them too).
bench: $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) -j $(JOBS) --target orvek_benchmarks

# What each step of set-up, build and test cost, and the disk of each tree.
cost:
	@$(COST) report --tree host=$(HOST_DIR) --tree board=$(PPC_DIR) --tree fuzz=$(FUZZ_DIR)

clean:
	rm -rf $(HOST_DIR) $(PPC_DIR) $(FUZZ_DIR)

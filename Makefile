# Thin wrappers: everything real lives in scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure apps build run live test test-sanitize bench demo demo-archive demo-week \
	run-week clean screenshot fuzz

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKORA_BUILD_TESTS=ON -DKORA_BUILD_BENCH=ON

# What run, live, demo and screenshot run: the library, the viewer, koratool and the demo's
# writers. The tests and the benchmarks are configured too but built only by build (test, bench).
APPS = tracelens koratool simulate_plant write_structure
apps: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(APPS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: apps
	bash scripts/make-demo $(abspath $(BUILD))

# Eight months of the demo plant, ageing, rotated into month folders and month archives, for
# the health of actuators (scripts/make-demo-archive).
demo-archive: apps
	bash scripts/make-demo-archive $(abspath $(BUILD))

# A week of the demo plant at the recorder's full rate, every signal, one ".jsons.xz" an hour
# (scripts/make-demo-week), into WEEK_DIR; WEEK_END (as simulate_plant's --end) fixes its end,
# by default the present hour. run-week opens the viewer on it.
WEEK_DIR ?= demo/korasys/week
WEEK_END ?=
demo-week: apps
	bash scripts/make-demo-week $(abspath $(BUILD)) $(abspath $(WEEK_DIR)) "$(WEEK_END)"

run-week: demo-week
	cd demo/korasys/tracelens && $(abspath $(BUILD))/tracelens/tracelens --settings-ini=../set/settings.ini $(abspath $(WEEK_DIR)) $(ARGS)

# Opens the viewer on the bundled demo plant, started from a directory beside set/ and
# tracekeeper/ so that structure.hjson is found by autodetection. The recordings are named
# as a directory because they are of several kinds (autodetection lists one kind only); the
# calibration is named explicitly because with a structure file settings.ini is not looked for.
run: demo
	cd demo/korasys/tracelens && $(abspath $(BUILD))/tracelens/tracelens --settings-ini=../set/settings.ini ../tracekeeper $(ARGS)

# The demo plant at work now (scripts/run-live): the simulator appends to the present hour's
# recording in demo/korasys/live/ while the viewer, started as by run, shows it; closing the
# viewer stops the simulator.
live: apps
	bash scripts/run-live $(abspath $(BUILD)) $(ARGS)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The whole test suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
SAN_BUILD ?= build-sanitize
SAN_ENV = LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp \
	ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORA_SANITIZE=ON \
		-DKORA_BUILD_TESTS=ON -DKORA_BUILD_BENCH=OFF
	$(SAN_ENV) cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: build
	bash scripts/run-bench $(BUILD)

# The libFuzzer targets of fuzz/, built with clang in a directory of their own and run one
# after another for FUZZ_SECONDS each; fails when a target finds something (FUZZING.md).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/run-fuzz $(FUZZ_BUILD)

screenshot: demo
	bash scripts/screenshot $(BUILD)

clean:
	rm -rf $(BUILD)

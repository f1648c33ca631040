# make run  : set up what running needs, build the two programs, start Velmora under Wine (PROGRAM=Talvesk for the
#             second edition)
# make test : set up what the tests need too, build everything, run every test (TEST=<regex>: only the ctest
#             entries matching it; ZUN_TEST_DIRS="<folders>": configure only those folders directly under tests/)
# The build tree is configured only when it has none yet or when the test folders asked differ from its cache.
BUILD ?= build
PROGRAM ?= Velmora
# Only from the command line, so that a variable in the environment does not filter the suite.
ifneq ($(origin TEST),command line)
TEST :=
endif
ifneq ($(origin ZUN_TEST_DIRS),command line)
ZUN_TEST_DIRS :=
endif
JOBS := $(shell nproc)
SHELL := /bin/bash
# make's directory changes and CMake's "Built target" line for each of the ~190 targets left out: a build with
# nothing to do prints nothing of its own.
QUIET := -- --no-print-directory | sed -u '/\] Built target /d'

.PHONY: all setup setup-run build build-run test run clean
all: build

setup-run:
	tools/setup.sh run

setup:
	tools/setup.sh test

build-run: setup-run
	tools/configure.sh $(BUILD) run
	set -o pipefail; cmake --build $(BUILD) -j$(JOBS) --target Velmora Talvesk AppShot $(QUIET)

build: setup
	tools/configure.sh $(BUILD) test '$(ZUN_TEST_DIRS)'
	set -o pipefail; cmake --build $(BUILD) -j$(JOBS) $(QUIET)

test: build
	TEST='$(TEST)' tools/run-tests.sh $(BUILD)

run: build-run
	tools/run-app.sh $(BUILD) $(PROGRAM)

clean:
	rm -rf $(BUILD)

# make run  : set up, build, start Velmora under Wine (PROGRAM=Talvesk for the second edition)
# make test : set up, build, run every test (TEST=<regex>: only the ctest entries matching it)
BUILD ?= build
PROGRAM ?= Velmora
# Only from the command line, so that a TEST variable in the environment does not filter the suite.
ifneq ($(origin TEST),command line)
TEST :=
endif
JOBS := $(shell nproc)

.PHONY: all setup configure build test run clean
all: build

setup:
	tools/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	TEST='$(TEST)' tools/run-tests.sh $(BUILD)

run: build
	tools/run-app.sh $(BUILD) $(PROGRAM)

clean:
	rm -rf $(BUILD)

# Thin front end over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE := $(CURDIR)/example

.PHONY: all build run test clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Serve the bundled example installation in the foreground (Ctrl-C stops it).
run: build
	mkdir -p $(EXAMPLE)/logs $(EXAMPLE)/config
	printf '[demo]\ndbBinary = %s\n' "$(abspath $(BUILD))/fakes/demo_dbprog" > $(EXAMPLE)/config/demo_program.conf
	$(BUILD)/kxappsvr -d -b $(EXAMPLE) -l $(EXAMPLE)/logs/kxappsvr.log

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

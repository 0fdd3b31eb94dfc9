# Thin front end over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE := $(CURDIR)/example
BUILT := $(abspath $(BUILD))
WORK := $(BUILT)/example
# `make run PORT=19201` serves on that port (kept in the working copy's
# TcpPort line); without it the working copy's TcpPort counts.
PORT =

.PHONY: all configure build run test clean package

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Serve a working copy of the example installation in the foreground (Ctrl-C
# stops it): the first run lays it into $(WORK), later runs keep its state.
# Only the server and the demo program are built, and only failures reach the
# terminal.
run:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kxappsvr demo_dbprog >/dev/null
	@example/working_copy.sh "$(EXAMPLE)" "$(WORK)" "$(BUILT)" $(PORT)
	@# With the trace off, standard output would hold only the few trace lines
	@# written before the configuration's Debug key is read: failures go to
	@# standard error.
	@if grep -q '^Debug *= *0 *$$' "$(WORK)/kx_appsvr.conf"; then \
	  exec "$(BUILT)/kxappsvr" -d -b "$(WORK)" -l "$(WORK)/logs/kxappsvr.log" >/dev/null; \
	else exec "$(BUILT)/kxappsvr" -d -b "$(WORK)" -l "$(WORK)/logs/kxappsvr.log"; fi

# An application package for the console's Apps page (the example's "dbc"
# handler answers its install).
package:
	mkdir -p "$(WORK)/packages"
	tar --format=ustar -cf "$(WORK)/packages/greeting.pkg" -C $(EXAMPLE)/packages/greeting .pkginfo greeting
	@echo "Package: $(WORK)/packages/greeting.pkg (name it on the console's Apps page)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Thin front end over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE := $(CURDIR)/example
BUILT := $(abspath $(BUILD))
PORT := $(shell sed -n 's/^TcpPort *= *//p' example/kx_appsvr.conf)

.PHONY: all configure build run test clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Serve the bundled example installation in the foreground (Ctrl-C stops it).
# Only the server and the demo program are built: the tests are not needed.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kxappsvr demo_dbprog
	mkdir -p "$(EXAMPLE)/logs" "$(EXAMPLE)/config" "$(EXAMPLE)/bin"
	ln -sfn "$(BUILT)/kxappsvr" "$(EXAMPLE)/bin/kxappsvr"
	printf '[demo]\ndbBinary = %s\n' "$(BUILT)/demo_dbprog" > "$(EXAMPLE)/config/demo_program.conf"
	printf '[hello]\ndbBinary = %s\n' "$(EXAMPLE)/programs/hello.py" > "$(EXAMPLE)/config/hello_program.conf"
	@echo
	@echo "Open http://127.0.0.1:$(PORT)/ in a browser (Ctrl-C stops the server)."
	@echo "The log is example/logs/kxappsvr.log."
	@echo
	"$(BUILT)/kxappsvr" -d -b "$(EXAMPLE)" -l "$(EXAMPLE)/logs/kxappsvr.log"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

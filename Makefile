# Thin front end over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE := $(CURDIR)/example
BUILT := $(abspath $(BUILD))
PORT := $(shell sed -n 's/^TcpPort *= *//p' example/kx_appsvr.conf)

.PHONY: all configure build run test clean package

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Serve the bundled example installation in the foreground (Ctrl-C stops it).
# Only the server and the demo program are built: the tests are not needed.
# The console starts the program's tool modes from bin/kxappsvr. The first run
# makes the console's password and points the "dbc" handler at the demo program.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kxappsvr demo_dbprog
	mkdir -p "$(EXAMPLE)/logs" "$(EXAMPLE)/config" "$(EXAMPLE)/bin"
	ln -sfn "$(BUILT)/kxappsvr" "$(EXAMPLE)/bin/kxappsvr"
	ln -sfn "$(BUILT)/demo_dbprog" "$(EXAMPLE)/bin/demo_dbprog"
	printf '[demo]\ndbBinary = %s\n' "$(BUILT)/demo_dbprog" > "$(EXAMPLE)/config/demo_program.conf"
	printf '[hello]\ndbBinary = %s\n' "$(EXAMPLE)/programs/hello.py" > "$(EXAMPLE)/config/hello_program.conf"
	@test -f "$(EXAMPLE)/config/dbc_database.conf" || (umask 077; \
	  printf '; configured by mod_config\n[dbc]\n  dbType       = "demo"\n  dbCommand    = "[DBBINARY] [DBCMDLINE]"\n  dbBinary     = "%s"\n  dbRequired   = "dbBinary"\n  cTypeIsStart = "true"\n\n' \
	    "$(EXAMPLE)/bin/demo_dbprog" > "$(EXAMPLE)/config/dbc_database.conf")
	@echo
	@echo "Open http://127.0.0.1:$(PORT)/ in a browser (Ctrl-C stops the server)."
	@if test -f "$(EXAMPLE)/config/admin_password.conf"; then \
	  echo "Console: http://127.0.0.1:$(PORT)/config  user: admin  (password in example/config/admin_password.conf)"; \
	else pw=$$(head -c 12 /dev/urandom | base64 | tr -d '/+='); \
	  (umask 077; printf '; configured by mod_config\n[config]\n  AuthUsername = "admin"\n  AuthPassword = "%s"\n\n' "$$pw" \
	    > "$(EXAMPLE)/config/admin_password.conf"); \
	  echo "Console: http://127.0.0.1:$(PORT)/config  user: admin  password: $$pw"; fi
	@echo "The log is example/logs/kxappsvr.log."
	@echo
	"$(BUILT)/kxappsvr" -d -b "$(EXAMPLE)" -l "$(EXAMPLE)/logs/kxappsvr.log"

# An application package for the console's Apps page (the example's "dbc"
# handler answers its install); installed, it serves /greeting/ after a restart.
package:
	tar --format=ustar -cf $(EXAMPLE)/packages/greeting.pkg -C $(EXAMPLE)/packages/greeting .pkginfo greeting
	@echo "Package: $(EXAMPLE)/packages/greeting.pkg (name it on the console's Apps page)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Thin front end over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE := $(CURDIR)/example

.PHONY: all build run test clean package

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Serve the bundled example installation in the foreground (Ctrl-C stops it).
# The console starts the program's tool modes from bin/kxappsvr. The first run
# makes the console's password and points the "dbc" handler at the demo program.
run: build
	mkdir -p $(EXAMPLE)/logs $(EXAMPLE)/config $(EXAMPLE)/bin
	ln -sfn "$(abspath $(BUILD))/kxappsvr" $(EXAMPLE)/bin/kxappsvr
	ln -sfn "$(abspath $(BUILD))/fakes/demo_dbprog" $(EXAMPLE)/bin/demo_dbprog
	printf '[demo]\ndbBinary = %s\n' "$(abspath $(BUILD))/fakes/demo_dbprog" > $(EXAMPLE)/config/demo_program.conf
	@if test -f $(EXAMPLE)/config/admin_password.conf; then \
	  echo "Console: http://127.0.0.1:8181/config  user: admin  (password in example/config/admin_password.conf)"; \
	else pw=$$(head -c 12 /dev/urandom | base64 | tr -d '/+='); \
	  (umask 077; printf '; configured by mod_config\n[config]\n  AuthUsername = "admin"\n  AuthPassword = "%s"\n\n' "$$pw" \
	    > $(EXAMPLE)/config/admin_password.conf); \
	  echo "Console: http://127.0.0.1:8181/config  user: admin  password: $$pw"; fi
	@test -f $(EXAMPLE)/config/dbc_database.conf || (umask 077; \
	  printf '; configured by mod_config\n[dbc]\n  dbType       = "demo"\n  dbCommand    = "[DBBINARY] [DBCMDLINE]"\n  dbBinary     = "%s"\n  dbRequired   = "dbBinary"\n  cTypeIsStart = "true"\n\n' \
	    "$(EXAMPLE)/bin/demo_dbprog" > $(EXAMPLE)/config/dbc_database.conf)
	$(BUILD)/kxappsvr -d -b $(EXAMPLE) -l $(EXAMPLE)/logs/kxappsvr.log

# An application package for the console's Apps page (the example's "dbc"
# handler answers its install); installed, it serves /hello/ after a restart.
package:
	tar --format=ustar -cf $(EXAMPLE)/packages/hello.pkg -C $(EXAMPLE)/packages/hello .pkginfo hello
	@echo "Package: $(EXAMPLE)/packages/hello.pkg (name it on the console's Apps page)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

// kxskctrl: installs, removes, starts and stops the server's systemd service
// by running the server program with -i or -u and systemctl.
#pragma once

// Parses -a action and -p folder and runs the action's steps. Returns the
// exit code: 0 when every step that the action depends on did its work.
int installer_main(int argc, char** argv);

// Each step returns 0 when it did its work, 1 otherwise.
int net_start_service();
int net_stop_service();
int run_server_install(const char* folder);
int run_server_remove(const char* folder);

// 1 when the server program exists under the folder, else 0 (with the
// system's reason on standard error).
int check_install_path(const char* folder);

// Prints the message and, when standard input is a terminal, the key prompt
// and waits for a key; ends the program with exit code -1.
[[noreturn]] void fatal_pause_exit(const char* message);

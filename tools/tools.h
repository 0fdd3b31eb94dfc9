// The command-line tool modes of kxappsvr. Each entry takes the whole argument
// vector (argv[1] is the mode word) and returns the process's exit code, which
// is 0 in every case: success and failure show only in what is printed.
#pragma once

int http_request_main(int argc, char** argv);
int unarchive_main(int argc, char** argv);
int archive_main(int argc, char** argv);
int readpkg_main(int argc, char** argv);

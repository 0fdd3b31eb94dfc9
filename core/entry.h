// Program entry, version and usage.
#pragma once

int server_main(int argc, char** argv);
const char* get_version_string();
// The compiler's build date exactly as it writes it ("Dec 14 2026", "Dec  4 2026").
const char* get_build_date();
int get_file_version(int* major, int* minor, int* build, int* revision);
// The first lines of every usage text: product, maker and version, the mode
// line when given (no line without), build date, builder and maker.
void print_usage_banner(const char* mode);
// True when getopt's "?" stands for an option it rejected (an unknown letter,
// a missing argument), whose letter it names in optopt, rather than for a
// valid -?. The caller clears optopt before its scan.
bool getopt_rejected(int option);
void print_version_usage();

// Why a program that is there could not be started.
#pragma once

#include <string>

// The cause behind a failed start of the program at path (a path holding
// "/", as the command line names it) with the errno value of the failure,
// as words for the log: "interpreter /usr/bin/python9 (its #! line)" when
// the interpreter its first line names is missing or cannot be run, "not
// executable" or "not a regular file" for the file itself. Empty when
// nothing more is known than the error, and always for a name without "/"
// (the file found for such a name on PATH is what to ask about).
std::string start_failure_cause(const char* path, int error);

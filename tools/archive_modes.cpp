// The archive tool modes: unarchive, readpkg and archive. The console runs the
// first two as child processes and reads their lines, so every printed line
// here is an interface. A run that printed an "ERROR:" line exits with 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/entry.h"
#include "core/strings.h"
#include "tools/tools.h"

bool standard_output_written() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

// A listing or a member that never reached standard output is a failed run,
// whatever was printed: said on standard error, as nothing else is left.
int checked_exit(int result) {
    if (standard_output_written()) return result;
    const int error = errno;
    std::fprintf(stderr, "ERROR: Cannot write standard output: %s\n", std::strerror(error));
    return 1;
}

namespace {

// A run without the arguments it needs shows how to call it: exit code 2, as
// for an option getopt refused.
int usage_after_error(void (*usage)()) {
    usage();
    return checked_exit(2);
}

void readpkg_usage() {
    print_usage_banner("Package mode");
    std::printf("-v/-?\t\t\tDisplay Version and Usage Information\n");
    std::printf("<file>\t\t\tThe application package whose .pkginfo member is printed.\n");
    std::printf("\n");
}

void archive_usage() {
    print_usage_banner("Archive creation mode");
    std::printf("-v/-?\t\t\tDisplay Version and Usage Information\n");
    std::printf("Archive creation is not supported: unarchive lists and extracts archives.\n");
    std::printf("\n");
}

bool asks_for_usage(const char* word) { return std::strcmp(word, "-?") == 0 || std::strcmp(word, "-v") == 0; }

}  // namespace

int unarchive_main(int argc, char** argv) {
    tarBall* tb = tarball_new(argc, argv);
    if (!tb) {
        std::printf("ERROR: Cannot allocate archive client\n");
        std::fflush(stdout);
        return 1;
    }
    const bool arguments_missing =
        tb->error_flag == 0 && ((tb->extract_flag == 1 && is_empty(tb->parent_dir)) || is_empty(tb->input_file));
    if (tb->error_flag == 0) tarball_open(tb);
    if (tb->error_flag == 0) tarball_extract(tb);
    const char* word = tb->extract_flag == 1 ? "extracted" : "listed";
    if (arguments_missing) {
        // Nothing was read: what is missing, then how to call it.
        std::printf("ERROR: %s\n", tb->error_string);
    } else if (tb->error_flag == 1) {
        std::printf("ERROR: %s\n", tb->error_string);
        std::printf("\nArchive file was %s with errors\n\n", word);
    } else {
        std::printf("\nArchive file was %s successfully\n\n", word);
    }
    int result = arguments_missing ? usage_after_error(tarball_usage) : checked_exit(tb->error_flag == 1 ? 1 : 0);
    tarball_close(tb);
    delete tb;
    return result;
}

int readpkg_main(int argc, char** argv) {
    const char* package = argc > 2 && argv ? argv[2] : nullptr;
    if (package && asks_for_usage(package)) {
        readpkg_usage();
        return checked_exit(0);
    }
    tarBall* tb = tarball_new(0, nullptr);
    if (!tb) {
        std::printf("ERROR: Cannot allocate archive client\n");
        std::fflush(stdout);
        return 1;
    }
    tb->extract_flag = 0;
    tb->stdout_flag = 1;
    tb->list_flag = 1;
    if (argc > 2 && argv && argv[2]) {
        // A cut path would name another file: refuse it instead.
        if (std::strlen(argv[2]) > sizeof(tb->input_file) - 1) {
            tb->error_flag = 1;
            copy_string("The package path is longer than 256 characters.", tb->error_string,
                        sizeof(tb->error_string));
        } else {
            copy_string(argv[2], tb->input_file, sizeof(tb->input_file));
        }
    }
    copy_string(".pkginfo", tb->only_do_file, sizeof(tb->only_do_file));
    if (!package) {
        tb->error_flag = 1;
        copy_string("<file> is a required argument.", tb->error_string, sizeof(tb->error_string));
    }
    if (tb->error_flag == 0) tarball_open(tb);
    if (tb->error_flag == 0) tarball_extract(tb);
    if (tb->error_flag == 1) std::printf("ERROR: %s\n", tb->error_string);
    int result = !package ? usage_after_error(readpkg_usage) : checked_exit(tb->error_flag == 1 ? 1 : 0);
    tarball_close(tb);
    delete tb;
    return result;
}

int archive_main(int argc, char** argv) {
    if (argc > 2 && argv && argv[2] && asks_for_usage(argv[2])) {
        archive_usage();
        return checked_exit(0);
    }
    std::printf("ERROR: Archive creation is not supported.\n");
    std::fflush(stdout);
    return 1;
}

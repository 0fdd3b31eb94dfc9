// The program's version: build-time constants stand for the file version.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/entry.h"
#include "core/strings.h"

#ifndef KX_VERSION_MAJOR
#define KX_VERSION_MAJOR 0
#define KX_VERSION_MINOR 0
#define KX_VERSION_PATCH 0
#define KX_VERSION_TWEAK 0
#endif
#ifndef KX_BUILDER
#define KX_BUILDER ""
#endif
#ifndef KX_MAKER
#define KX_MAKER ""
#endif

namespace {
char version_text[100];
std::once_flag version_once;
}  // namespace

// Taken as the compiler writes it, a one-digit day padded with a blank, so
// every usage text of the program shows the same date.
const char* get_build_date() { return __DATE__; }

int get_file_version(int* major, int* minor, int* build, int* revision) {
    if (major) *major = KX_VERSION_MAJOR;
    if (minor) *minor = KX_VERSION_MINOR;
    if (build) *build = KX_VERSION_PATCH;
    if (revision) *revision = KX_VERSION_TWEAK;
    return 1;
}

const char* get_version_string() {
    std::call_once(version_once, [] {
        int major = 0, minor = 0, build = 0, revision = 0;
        get_file_version(&major, &minor, &build, &revision);
        format_text(version_text, sizeof(version_text), "%d.%d.%d.%d", major, minor, build, revision);
    });
    return version_text;
}

void print_usage_banner(const char* mode) {
    printf("Kalvora Skelvane ZarUruziz by %s v%s\n", KX_MAKER, get_version_string());
    if (mode) printf("%s\n", mode);
    printf("%s, (%s@%s)\n", get_build_date(), KX_BUILDER, KX_MAKER);
    printf("\n\n");
}

bool getopt_rejected(int option) { return option == '?' && optopt != 0 && optopt != '?'; }

void print_version_usage() {
    print_usage_banner(nullptr);
    printf("-v/-?\t\t\tDisplay Version and Usage Information\n");
    printf("-d\t\t\tEnable debugging code.  [extra logging]\n");
    printf("-l <logfile>\t\tSpecify the path to the log file.\n");
    printf("-b <install_path>\tSpecify the alternate installation path.\n");
    printf("-i\t\t\tInstall the service\n");
    printf("-u\t\t\tUn-install the service\n");
    printf("\n");
    // The tools share the program: a first argument that names one runs it.
    printf("Tool modes, named by the first argument (each shows its usage with -?):\n");
    printf("http_request\t\tFetch one URL: -u <url> [-m <method>] [-o <file>] [-p <file>] [-h] [-s]\n");
    printf("unarchive\t\tExtract a tar archive: -i <file> -p <dir>, or list it: -l -i <file>\n");
    printf("readpkg <file>\t\tPrint the .pkginfo member of an application package\n");
    printf("archive\t\t\tCreating archives is not supported\n");
    printf("\n");
    fflush(stdout);
}

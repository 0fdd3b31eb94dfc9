// The program's version: build-time constants stand for the file version.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/core.h"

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

// "Jun 10 2020"; the compiler pads a one-digit day with a blank.
void build_date(char* out, int capacity) {
    const char* date = __DATE__;
    char month[4] = {};
    int day = 0;
    int year = 0;
    if (sscanf(date, "%3s %d %d", month, &day, &year) == 3) format_text(out, capacity, "%s %d %d", month, day, year);
    else copy_string(date, out, capacity);
}
}  // namespace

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

void print_version_usage() {
    char date[32];
    build_date(date, sizeof(date));
    printf("Kalvora Skelvane ZarUruziz by Brellix v%s\n", get_version_string());
    printf("%s, (%s@%s)\n", date, KX_BUILDER, KX_MAKER);
    printf("\n\n");
    printf("-v/-?\t\t\tDisplay Version and Usage Information\n");
    printf("-d\t\t\tEnable debugging code.  [extra logging]\n");
    printf("-l <logfile>\t\tSpecify the path to the log file.\n");
    printf("-b <install_path>\tSpecify the alternate installation path.\n");
    printf("-i\t\t\tInstall the service\n");
    printf("-u\t\t\tUn-install the service\n");
    printf("\n");
    fflush(stdout);
}

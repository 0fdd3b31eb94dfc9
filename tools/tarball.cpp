// The archive tool's record, its command line and the opening of the archive.

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/entry.h"
#include "core/strings.h"
#include "platform/files.h"
#include "tools/tools.h"

namespace {

constexpr int kPathChars = 256;

void tarball_fail(tarBall* tb, const char* text) {
    tb->error_flag = 1;
    copy_string(text, tb->error_string, sizeof(tb->error_string));
}

// Paths are never used cut: a cut path would name another file or folder.
// Returns false for such a path; a later, shorter repeat of the option still
// takes its place.
bool take_path_option(const char* value, char* field) {
    if (std::strlen(value) > static_cast<std::size_t>(kPathChars)) {
        field[0] = '\0';
        return false;
    }
    copy_string(value, field, kPathChars + 1);
    return true;
}

void fail_long_path(tarBall* tb, char option) {
    char text[128];
    format_text(text, sizeof(text), "The path given with -%c is longer than %i characters.", option, kPathChars);
    tarball_fail(tb, text);
}

}  // namespace

void tarball_usage() {
    print_usage_banner("Archive mode");
    std::printf("-v/-?\t\t\tDisplay Version and Usage Information\n");
    std::printf("-p <dir>\t\tThe parent directory that the archive files will be extracted into.\n");
    std::printf("-i <file>\t\tSystem path to the archive file.\n");
    std::printf("-l\t\t\tOnly list the contents of the archive, do not extract them.\n");
    std::printf("\n");
}

namespace {

// Parsing starts after the mode word: the program name stays first so that
// getopt's own messages name the program. Ends in a null.
std::vector<char*> arguments_after_mode(int argc, char** argv) {
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 2; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    return args;
}

}  // namespace

tarBall* tarball_new(int argc, char** argv) {
    tarBall* tb = new (std::nothrow) tarBall{};
    if (!tb) return nullptr;
    tb->extract_flag = 1;
    tb->archive_ifp = nullptr;
    if (argc < 2 || !argv) return tb;

    std::vector<char*> args = arguments_after_mode(argc, argv);
    int count = static_cast<int>(args.size()) - 1;

    optind = 0;  // a fresh scan, also when a test runs the parser twice
    bool input_too_long = false;
    bool parent_too_long = false;
    bool show_usage = false;
    bool rejected = false;
    optopt = 0;
    int option;
    while (!show_usage && (option = getopt(count, args.data(), "o:p:i:v?ls")) != -1) {
        switch (option) {
            case 'i':
                input_too_long = !take_path_option(optarg, tb->input_file);
                break;
            case 'p':
                parent_too_long = !take_path_option(optarg, tb->parent_dir);
                break;
            case 'o':
                copy_string(optarg, tb->only_do_file, sizeof(tb->only_do_file));
                break;
            case 'l':
                tb->list_flag = 1;
                tb->extract_flag = 0;
                break;
            case 's':
                tb->stdout_flag = 1;
                tb->list_flag = 1;
                tb->extract_flag = 0;
                break;
            default:  // -v, -? and everything getopt refused; nothing after it counts
                show_usage = true;
                rejected = getopt_rejected(option);
                break;
        }
    }
    if (show_usage) {
        delete tb;
        std::vector<char*>().swap(args);
        tarball_usage();
        std::exit(checked_exit(rejected ? 2 : 0));
    }
    if (parent_too_long) fail_long_path(tb, 'p');
    if (input_too_long) fail_long_path(tb, 'i');
    // The root itself keeps its separator: emptied it would read as a missing -p.
    std::size_t length = std::strlen(tb->parent_dir);
    if (length > 1 && tb->parent_dir[length - 1] == '/') tb->parent_dir[length - 1] = '\0';
    return tb;
}

int tarball_open(tarBall* tb) {
    if (tb->extract_flag == 1 && is_empty(tb->parent_dir)) tarball_fail(tb, "-p is a required flag.");
    if (is_empty(tb->input_file)) tarball_fail(tb, "-i is a required flag.");

    char text[1025];
    fileInfo info;
    if (tb->error_flag == 0 && tb->extract_flag == 1) {
        if (file_info(tb->parent_dir, &info) != 0) {
            format_text(text, sizeof(text), "Cannot stat: '%s'", tb->parent_dir);
            tarball_fail(tb, text);
        } else if (info.kind != PATH_FOLDER) {
            format_text(text, sizeof(text), "'%s' is not a directory.", tb->parent_dir);
            tarball_fail(tb, text);
        }
    }
    if (tb->error_flag == 0) {
        if (file_info(tb->input_file, &info) != 0) {
            tarball_fail(tb, "stat failed, cannot open archive file.");
        } else if (info.kind != PATH_FILE) {
            // fopen would open a folder here; only a file is an archive.
            tarball_fail(tb, "fopen failed, cannot open archive file.");
        } else {
            tb->archive_ifp = open_file_stream(tb->input_file, "rb");
            if (!tb->archive_ifp) tarball_fail(tb, "fopen failed, cannot open archive file.");
        }
    }
    return 0;
}

int tarball_close(tarBall* tb) {
    if (tb->archive_ifp) {
        std::fclose(tb->archive_ifp);
        tb->archive_ifp = nullptr;
    }
    return 0;
}


// The tar header reader and member extraction into a scratch folder; every
// run checks that nothing was written outside that folder.
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "fuzz_support.h"
#include "tools/tools.h"

namespace {

std::string root;    // holds only a/b/in, where members go
std::string target;  // root/a/b/in

// The only lines that know how an archive is extracted.
void extract_archive(FILE* archive, const std::string& folder) {
    tarBall* tb = tarball_new(0, nullptr);
    if (tb == nullptr) return;
    copy_string(folder.c_str(), tb->parent_dir, sizeof tb->parent_dir);
    tb->extract_flag = 1;
    tb->archive_ifp = archive;
    tarball_extract(tb);
    tarball_close(tb);
    delete tb;
}

const char* outside = nullptr;

int check_entry(const char* path, const struct stat* st, int, struct FTW*) {
    static std::string escaped;
    std::string p = path;
    bool inside = p.compare(0, target.size() + 1, target + "/") == 0;
    bool frame = p == root || p == root + "/a" || p == root + "/a/b" || p == target;
    if ((!inside && !frame) || S_ISLNK(st->st_mode)) {
        escaped = p;
        outside = escaped.c_str();
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = kxfuzz::scratch_dir("tar");
    target = root + "/a/b/in";
    ::mkdir((root + "/a").c_str(), 0755);
    ::mkdir((root + "/a/b").c_str(), 0755);
    ::mkdir(target.c_str(), 0755);
    kxfuzz::log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FILE* archive = size ? ::fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    if (archive == nullptr) kxfuzz::fail("fmemopen");
    extract_archive(archive, target);
    outside = nullptr;
    ::nftw(root.c_str(), check_entry, 16, FTW_PHYS);
    if (outside != nullptr) {
        std::fprintf(stderr, "written outside the target folder: %s\n", outside);
        kxfuzz::fail("extraction wrote outside its folder");
    }
    kxfuzz::clear_dir(target);
    return 0;
}

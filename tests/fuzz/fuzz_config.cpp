// The configuration file reader, over a file holding the input.
#include <cstdio>
#include <string>

#include "core/core.h"
#include "fuzz_support.h"

namespace {

std::string folder;
std::string file;

// The only line that knows how a configuration file is read.
void read_config_file(Config& c, const std::string& path) { load_config(c, path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = kxfuzz::scratch_dir("config");
    file = folder + "/kx_appsvr.conf";
    kxfuzz::log_nowhere();
    // Relative includes resolve here, and may name the file itself.
    copy_string(folder.c_str(), install_path, sizeof install_path);
    copy_string(file.c_str(), config_path, sizeof config_path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) kxfuzz::fail("cannot write the configuration file");
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    Config c;
    read_config_file(c, file);
    return 0;
}

// The HTTP client tool's response reader: status and header lines, then a
// plain or chunked body, from a socket holding the input.
#include <cstdio>
#include <memory>

#include "fuzz_support.h"
#include "tools/tools.h"

namespace {

// The only lines that know how the client reads a response.
void read_response(int sock, FILE* output) {
    auto hc = std::make_unique<httpClient>();
    hc->sockfd = sock;
    hc->output_ofp = output;
    hc->header_flag = 1;
    hc->request_method = HTTP_METHOD_GET;
    http_client_read_response(hc.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kxfuzz::log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    kxfuzz::Feed feed(data, size);
    FILE* output = std::fopen("/dev/null", "wb");
    if (output == nullptr) kxfuzz::fail("cannot open /dev/null");
    read_response(feed.fd(), output);
    std::fclose(output);
    return 0;
}

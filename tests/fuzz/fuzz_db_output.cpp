// The database program's output protocol: the start and end markers, the
// control lines before the content and the relay of what follows, read from
// a descriptor holding the input. The first byte chooses the run's setting.
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "connector/connector.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "fuzz_support.h"

namespace {

std::string folder;

// The only lines that know how a run's output is read and relayed.
void relay_output(int fd, int sock, bool head, bool content_type_starts, bool last_run) {
    auto req = std::make_unique<httpRequest>();
    auto resp = std::make_unique<httpResponse>();
    init_request(req.get(), resp.get());
    copy_string(head ? "HEAD" : "GET", req->method, sizeof req->method);
    copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
    dbParams params{};
    params.cTypeIsStart = content_type_starts ? 1 : 0;
    dbRelay relay;
    init_db_relay(&relay, sock, req.get(), resp.get());
    relay.params = &params;
    relay.working_dir = folder.c_str();
    char failure[1025] = {};
    read_db_output(&params, last_run ? 1 : 0, fd, &relay, failure, sizeof failure);
    free_request(req.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = kxfuzz::scratch_dir("dboutput");
    kxfuzz::log_nowhere();
    // A content file the output may name.
    FILE* page = std::fopen((folder + "/page.html").c_str(), "wb");
    if (page == nullptr) kxfuzz::fail("cannot write the content file");
    std::fputs("<html><body>content file</body></html>\n", page);
    std::fclose(page);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t setting = data[0];
    int fd = ::memfd_create("dboutput", MFD_CLOEXEC);
    if (fd < 0) kxfuzz::fail("memfd_create");
    if (size > 1 && !kxfuzz::write_all(fd, data + 1, size - 1)) kxfuzz::fail("write");
    ::lseek(fd, 0, SEEK_SET);
    kxfuzz::Sink sink;
    relay_output(fd, sink.fd(), setting & 1, setting & 2, !(setting & 4));
    ::close(fd);
    return 0;
}

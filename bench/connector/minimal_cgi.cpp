// Benchmark CGI program: the same work as minimal_dbprog, spoken as CGI.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
    const char* query = std::getenv("QUERY_STRING");
    std::size_t length = query ? std::strlen(query) : 0;
    std::printf("Content-type: text/plain\r\n\r\nok %zu\n", length > 0 ? 1u : 0u);
    return 0;
}

// Benchmark database program: takes the request's variables from its command
// line and answers with the smallest page the output protocol allows.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Look at the variables as a real program would.
    std::size_t length = argc > 4 ? std::strlen(argv[4]) : 0;
    std::printf("700 WSK-START\nContent-type: text/plain\n\nok %zu\n800 WSK-COMPLETE\n", length > 0 ? 1u : 0u);
    return 0;
}

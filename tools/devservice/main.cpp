// korvo-devservice: the local stand-in for the Korvo service.
//   korvo-devservice [--port N]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devservice/devservice.hpp"

int main(int argc, char** argv) {
    korvo::devservice::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: korvo-devservice [--port N]\n");
            return 2;
        }
    }
    try {
        korvo::devservice::DevService service(options);
        std::printf("korvo-devservice listening on http://%s:%d\n", options.host.c_str(), options.port);
        std::fflush(stdout);
        service.serve_forever();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo-devservice: %s\n", e.what());
        return 1;
    }
}

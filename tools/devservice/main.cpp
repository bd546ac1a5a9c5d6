// korvo-devservice: the local stand-in for the Korvo service.
//   korvo-devservice [--port N] [--storage URL] [--offer-update VERSION [--update-package FILE] [--updater-key FILE]]
// URL: the S3-compatible store and bucket that upload addresses point at
// (default: $KORVO_DEVSERVICE_STORAGE).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devservice/devservice.hpp"

int main(int argc, char** argv) {
    korvo::devservice::Options options;
    // Options leaves the file index empty by default. Only this program sets it, so the index
    // persists across runs.
    options.file_index_file = korvo::devservice::built_file_index_file();
    // The environment is read before the arguments, so --storage overrides
    // $KORVO_DEVSERVICE_STORAGE.
    if (const char* s = std::getenv("KORVO_DEVSERVICE_STORAGE")) options.storage_url = s;
    for (int i = 1; i < argc; ++i) {
        // Each flag needs a following value; a flag given last without one falls through to the
        // usage message. atoi turns non-numeric text into 0, which means any free port.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--storage") == 0 && i + 1 < argc) {
            options.storage_url = argv[++i];
        } else if (std::strcmp(argv[i], "--offer-update") == 0 && i + 1 < argc) {
            options.update_version = argv[++i];
        } else if (std::strcmp(argv[i], "--update-package") == 0 && i + 1 < argc) {
            options.update_package = argv[++i];
        } else if (std::strcmp(argv[i], "--updater-key") == 0 && i + 1 < argc) {
            options.updater_secret_key = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: korvo-devservice [--port N] [--storage URL] [--offer-update VERSION "
                         "[--update-package FILE] [--updater-key FILE]]\n");
            // Exit status 2 marks bad arguments, kept apart from 1 for runtime failures.
            return 2;
        }
    }
    // Constructing the service can throw, for example when libsodium fails to start or the updater
    // key file is malformed. Binding in serve_forever can also throw. Either way the program exits
    // with 1.
    try {
        korvo::devservice::DevService service(options);
        // This prints the configured port before binding, not a port the system chose.
        std::printf("korvo-devservice listening on http://%s:%d\n", options.host.c_str(), options.port);
        if (!options.update_version.empty())
            std::printf("offering update %s (%s), signed with the updater key %s\n", options.update_version.c_str(),
                        options.update_package.c_str(), service.updater_public_key().c_str());
        std::fflush(stdout);
        service.serve_forever();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo-devservice: %s\n", e.what());
        return 1;
    }
}

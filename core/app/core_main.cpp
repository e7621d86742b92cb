// The core executable: quorcore [-c <configuration file>] [-q]
//   -c  the configuration file (default: <root>/etc/quor_config.json)
//   -q  no echo of log lines to the console
// The program path comes from /proc/self/exe, never from argv[0], so that the installation
// root (<root>/bin/quorcore) is absolute whichever way the program was started.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "application.h"

int main(int argc, char** argv) {
    std::filesystem::path config;
    bool console = true;
    int option;
    while ((option = getopt(argc, argv, "c:q")) != -1) {
        switch (option) {
        case 'c': config = optarg; break;
        case 'q': console = false; break;
        default:
            std::fprintf(stderr, "usage: %s [-c <configuration file>] [-q]\n", argv[0]);
            return 2;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "usage: %s [-c <configuration file>] [-q]\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "Error: cannot read /proc/self/exe: %s\n", ec.message().c_str());
        return 78;
    }
    if (config.empty()) config = program.parent_path().parent_path() / "etc" / "quor_config.json";

    std::shared_ptr<quor::core::Application>& app = quor::core::Application::createInstance();
    app->configFilePath = config;
    app->programPath = program;
    app->console = console;
#ifdef QUOR_TEST_LOADER_PATH
    app->loaderPathForTesting = QUOR_TEST_LOADER_PATH;
#endif
    app->main();
}

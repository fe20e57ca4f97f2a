#include <cstdio>
#include <cstdlib>

int main() {
    if (std::getenv("XCTestConfigurationFilePath") != nullptr) {
        return EXIT_SUCCESS;  // the empty test application
    }
    std::fputs("morrowglint-host: the host service is not built yet; nothing to run.\n", stderr);
    return EXIT_FAILURE;
}

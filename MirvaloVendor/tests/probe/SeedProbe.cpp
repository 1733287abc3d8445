// Prints the allowlist seed this program finds from its own environment and place ("none"
// when there is none) and, given a data root, seeds it and prints "true", "false" or the error.
#include <exception>
#include <iostream>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloVendor/VendorSeed.h"

int main(int argc, char** argv)
{
    using namespace mirvalo;
    const auto seed = VendorSeed::resolveSeedURL(ProcessEnvironment::current(), ApplicationPaths::runningExecutable());
    std::cout << (seed ? seed->string() : "none") << '\n';
    if (argc > 1 && seed) {
        try {
            std::cout << (VendorSeed::seedIfAbsent(argv[1], *seed) ? "true" : "false") << '\n';
        } catch (const std::exception& error) {
            std::cout << "error: " << error.what() << '\n';
        }
    }
}

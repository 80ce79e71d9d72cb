// LegacyUpgrade: waits for a device of the older firmware line and brings it up to date. Run
// without arguments, reading no files besides its two libraries; exit status 0, or -1 after
// "Upgrade FAILED!". --help and --version answer without loading a library; anything else on the
// command line is refused (status 2) before a device is touched.
#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/upgrade_host/device_identity.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/version.h>

#include <iostream>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int UsageError = 2;
constexpr std::string_view Usage = "Usage: LegacyUpgrade [--help | --version]";

void printHelp(std::ostream& out) {
    using namespace Quorvane::UpgradeHost;
    out << Usage << "\n\n"
        << "Waits for a device \"" << awaitedHardwareName() << "\" \"" << awaitedHardwareVersion()
        << "\" of the older firmware line and brings it up to\n"
        << "date in two steps, both compiled in: Step2 installs the firmware " << installedFirmwareName() << " "
        << installedFirmwareVersion() << ",\n"
        << "Step3 writes the flash image. Then it prints \"Upgrade success\" and, at a terminal, waits for a key.\n"
        << "Run without arguments; the waits for the device have no time limit.\n\n"
        << "Options:\n"
        << "  -h, --help     Print this help and exit\n"
        << "  --version      Print the version and exit\n\n"
#if defined(_WIN32)
        << "It loads QuorvaneDeviceNetwork.dll and QuorvaneDeviceUpdate.dll, which must sit beside the program.\n\n"
#else
        << "It loads QuorvaneDeviceNetwork.so and QuorvaneDeviceUpdate.so, which must sit beside the program\n"
        << "or in the lib/ folder beside its bin/ folder.\n\n"
#endif
        << "Exit status: 0 upgraded (also when Step2 was refused by a device already upgraded);\n"
        << "-1 (255 in a POSIX shell) the upgrade failed: \"Upgrade FAILED!\", the reason on standard error;\n"
        << "2 a wrong argument.\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view argument = argv[1];
        if (argc == 2 && (argument == "--help" || argument == "-h")) {
            printHelp(std::cout);
            return 0;
        }
        if (argc == 2 && argument == "--version") {
            std::cout << "LegacyUpgrade " << Quorvane::UpgradeHost::toolchainVersion() << "\n";
            return 0;
        }
        const bool known = argument == "--help" || argument == "-h" || argument == "--version";
        std::cerr << "LegacyUpgrade: unexpected argument \"" << (known ? argv[2] : argv[1])
                  << "\"; it runs without arguments\n"
                  << Usage << "\n";
        return UsageError;
    }
#if defined(__GLIBC__)
    // The images of an upgrade (about 126 KB each) are taken whole and let go whole, on several
    // threads. Taken from the system directly, their memory goes back as soon as they are let go,
    // so the program's peak is what is alive at once rather than the sum of every thread's heap.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    using namespace Quorvane::LegacyUpgrade;
    Application application(Console::standard(), LibraryLoaders::byFileName());
    return application.run();
}

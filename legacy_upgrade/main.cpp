// LegacyUpgrade: waits for a device of the older firmware line and brings it up to date. No
// arguments, no files besides its two libraries; exit status 0, or -1 after "Upgrade FAILED!".
#include <quorvane/legacy_upgrade/application.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main() {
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

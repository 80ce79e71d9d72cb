// LegacyUpgrade: waits for a device of the older firmware line and brings it up to date. No
// arguments, no files besides its two libraries; exit status 0, or -1 after "Upgrade FAILED!".
#include "legacy_upgrade/application.h"

int main() {
    Quorvane::LegacyUpgrade::Application application;
    return application.run();
}

/*
 * Pins the library holding this code in memory for the life of the process, and flags when its
 * unloading or process exit begins.
 */
#include "library_lifetime.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace sn::lifetime {

namespace {

std::atomic<bool> g_unloading{false};

__attribute__((destructor)) void MarkUnloading() {
    g_unloading = true;
}

} // namespace

bool Unloading() {
    return g_unloading.load();
}

void PinLibrary() {
    static std::once_flag once;
    if (Unloading()) {
        return;
    }
    // A failed lookup or dlopen is silent and never retried, as the once flag is spent either way.
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&PinLibrary), &info) != 0 && info.dli_fname != nullptr) {
            // The handle is never closed: that is the point.
            (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}

} // namespace sn::lifetime

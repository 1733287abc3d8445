/*
 * Raises the soft descriptor limit and keeps the earlier one for later callers, with one mutex
 * covering both the change and the remembered value.
 */
#include "MirvaloPlatform/DescriptorLimit.h"

#include "MirvaloPlatform/SystemError.h"

#include <cerrno>
#include <mutex>

namespace mirvalo::DescriptorLimit {

namespace {

std::mutex mutex;
std::optional<rlimit> inherited; // guarded by `mutex`

} // namespace

Raise raiseToHardLimit()
{
    std::lock_guard lock(mutex);
    Raise raise;
    if (::getrlimit(RLIMIT_NOFILE, &raise.before) != 0) throw SystemError(errno, "no se pudo leer", "RLIMIT_NOFILE");
    raise.after = raise.before;
    raise.after.rlim_cur = raise.before.rlim_max;
    if (raise.after.rlim_cur == raise.before.rlim_cur) return raise;
    if (::setrlimit(RLIMIT_NOFILE, &raise.after) != 0) throw SystemError(errno, "no se pudo elevar", "RLIMIT_NOFILE");
    // Reached only after a successful change. With 1024 raised to 4096, a second call finds the
    // limits equal and returns earlier, so 1024 stays remembered.
    if (!inherited) inherited = raise.before;
    return raise;
}

std::optional<rlimit> inheritedLimit()
{
    std::lock_guard lock(mutex);
    return inherited;
}

} // namespace mirvalo::DescriptorLimit

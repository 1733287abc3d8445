/*
 * Joins a prefix chosen by kind to the detail: a trusted "AB12" is labelled "team:AB12".
 */
#include "mirvalod/DaemonPeerVerdict.h"

namespace mirvalo {

std::string DaemonPeerVerdict::label() const
{
    switch (kind_) {
    case Kind::trusted: return "team:" + detail_;
    case Kind::unverified: return "unverified:" + detail_;
    case Kind::rejected: return "rejected:" + detail_;
    }
    return detail_;
}

} // namespace mirvalo

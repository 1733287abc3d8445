#pragma once

#include "MirvaloBus/PeerCredentials.h"
#include "MirvaloBus/PeerVerdict.h"

namespace mirvalo {

// Judges the process behind an accepted bus connection. The bus server asks it once per
// accepted peer whose credentials are known, on its own serialised context: the answer must
// come at once, without waiting and without failing. A conformer must also judge
// credentials without a pid.
class PeerVerifier {
public:
    virtual ~PeerVerifier() = default;
    virtual PeerVerdict verdict(const PeerCredentials& credentials) = 0;
};

} // namespace mirvalo

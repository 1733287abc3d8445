#pragma once

#include <string_view>

namespace mirvalo {

enum class BeneathLinks { follow, refuse };

// Opens `relative` inside the open folder `folder` without ever leaving it: an absolute path,
// a ".." that climbs out or a link that points out fails with EXDEV. With
// `BeneathLinks::refuse` no link is followed anywhere in the path, so a file or folder
// replaced by a link fails with ELOOP. The descriptor is close-on-exec. Returns -1 with errno
// set on failure, like openat(2).
int openBeneath(int folder, std::string_view relative, int flags, BeneathLinks links);

// The same, one component at a time with openat(2), for kernels without openat2(2). It
// refuses "." and ".." components (EXDEV) and, with `BeneathLinks::follow`, follows links
// wherever they point, so it suits only paths of the caller's own making.
int openBeneathByComponents(int folder, std::string_view relative, int flags, BeneathLinks links);

} // namespace mirvalo

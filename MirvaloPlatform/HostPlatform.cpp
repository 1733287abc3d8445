#include "MirvaloPlatform/HostPlatform.h"

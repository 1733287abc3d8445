/*
 * Formats random bytes from libuuid as upper-case text.
 */
#include "MirvaloRuntime/UUID.h"

#include <uuid/uuid.h>

namespace mirvalo {

std::string uuidString()
{
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters plus the terminating null.
    char text[37];
    uuid_unparse_upper(bytes, text);
    return std::string(text, 36);
}

} // namespace mirvalo

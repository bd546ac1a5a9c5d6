/*
 * Returns a random version 4 UUID from libuuid as 36 lowercase characters, throwing when
 * generation yields none.
 */
#include <uuid/uuid.h>

#include <stdexcept>

#include "platform/uuid.hpp"

namespace korvo::platform {

std::string uuid_v4() {
    uuid_t u;
    uuid_generate_random(u);  // from getrandom(2)
    if (uuid_is_null(u)) throw std::runtime_error("no random bytes for a UUID");
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

}  // namespace korvo::platform

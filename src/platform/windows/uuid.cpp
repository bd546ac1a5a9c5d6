/*
 * Makes a random UUID with UuidCreate and prints its fields in the 8-4-4-4-12 form as lower-case
 * hex.
 */
#include <windows.h>
#include <rpc.h>

#include <cstdio>
#include <stdexcept>

#include "platform/uuid.hpp"

namespace korvo::platform {

std::string uuid_v4() {
    UUID u;
    if (UuidCreate(&u) != RPC_S_OK) throw std::runtime_error("no random bytes for a UUID");
    // Room for 36 characters plus the terminating zero.
    char text[37];
    // Data4 splits into a 2-byte group and a 6-byte group.
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(u.Data1),
                  u.Data2, u.Data3, u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6],
                  u.Data4[7]);
    return text;
}

}  // namespace korvo::platform

// The outside services of this test binary: one stand-in plays them all,
// because the platform root that the clients find their sockets under is read
// once per process. It runs the platform RPC broker with its services, the
// account and app-center services, the media service and the metadata
// service.
#pragma once

#include "support/standin.h"

namespace zelk::web::testenv {

inline constexpr char kClientId[] = "CLIENT0001";
inline constexpr char kClientSecret[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kMetadataSalt[] = "TstSalt0123456789ABCDEFGHIJKLM";
inline constexpr char kMetadataKey[] = "AAAAAAAA-1111-2222-3333-444444444444";

// The running stand-in; valid while the binary's tests run.
testing::Standin& Platform();

}  // namespace zelk::web::testenv

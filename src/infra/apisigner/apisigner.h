// The "authx" request signature, shared by the writer (outgoing requests to
// the metadata, subtitle and cloud-drive services) and the checker (incoming
// requests of the platform's applications).
//
// sign = md5hex(salt "_" path "_" nonce "_" timestamp "_" digest "_" key),
// where digest is md5hex of the sorted decoded query (method exactly "GET")
// or of the raw body (any other method), and the header value is
// "nonce=<n>&timestamp=<unix ms>&sign=<sign>".
//
// The scheme is anti-abuse, not authentication: the front-end key ships
// inside the applications, nothing stops a replay inside the age window, the
// method and a POST's query are not signed. The real guard is the login.
//
// Everything here is stateless and thread-safe. Salts and keys are secrets:
// callers must never log them, nor the signing text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::apisigner {

inline constexpr std::string_view kHeader = "Authx";  // canonical form of "authx"

// What the digest reads of a request. `url` is an absolute URL or an origin
// form target ("/path?query"); `body` is the whole body (empty when none).
struct RequestView {
  std::string_view method;
  std::string_view url;
  std::string_view body;
};

// The decoded path of `url`, without query or fragment ("/" when empty).
std::string DecodedPath(std::string_view url);

// The parameter digest. The checker leaves a query parameter named exactly
// "sign" out; the writer digests every parameter.
std::string ParamDigest(const RequestView& request, bool checker);

// md5hex of the signing text; the pure core of both directions.
std::string Sign(std::string_view salt, std::string_view path, std::int64_t nonce, std::int64_t timestamp,
                 std::string_view digest, std::string_view key);

// The "authx" value for `request`, with a fresh nonce (100000..999999) and
// the current time of the process clock. Fails, signing nothing, when the
// salt or the key is empty: a missing secret fails the call.
Expected<std::string> GenerateAuth(const RequestView& request, std::string_view key, std::string_view salt);

struct CheckPair {
  std::string_view key;
  std::string_view salt;
  std::chrono::minutes ageWindow = std::chrono::minutes(10);
};

// Whether `authxValue` is a valid signature of `request` for the pair, at
// `nowMillis` (Unix ms). Refused: an empty value or empty secrets, a
// timestamp further than the age window from now (past or future), a sign that is not byte for byte the
// expected one.
bool Check(const RequestView& request, std::string_view authxValue, const CheckPair& pair, std::int64_t nowMillis);

}  // namespace zelk::apisigner

// The engine's small pieces of HTTP text handling, apart from the transport.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "infra/httpserver/context.h"

namespace zelk::httpserver::wire {

// Percent-decodes `s`; with `plusIsSpace` a "+" becomes a space (queries).
std::string Decode(std::string_view s, bool plusIsSpace);
// Splits a request target into its decoded path and decoded query values.
void SplitTarget(std::string_view target, std::string& path, std::multimap<std::string, std::string>& params);
// A path holding a NUL byte or a ".." segment (after decoding).
bool UnsafePath(std::string_view path);
// Appends "name: value\r\n"; fields whose name or value would break the
// framing (line breaks) are dropped, and the engine's own framing fields
// (Content-Length, Transfer-Encoding, Connection) are left to the engine.
void AppendFields(std::string& out, const Fields& fields);
// The same for an answer's shared fields, each unless `own` holds its name,
// then for `own`.
void AppendFields(std::string& out, const FieldSet& shared, const Fields& own);
void AppendField(std::string& out, std::string_view name, std::string_view value);
std::string Hex(std::uint64_t n);

}  // namespace zelk::httpserver::wire

// The diagnostic listener: a plain-text page of the process's threads,
// memory and pool sizes, on loopback only (it has no login).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zelk::diag {

// The report served at "/debug" (and "/").
std::string Report();

// Serves the report on 127.0.0.1:`port` from a background thread of its own.
// `onListening` runs once the port is bound; `onError` when binding or
// serving fails (the thread then ends; nothing else is affected).
void Start(std::int64_t port, std::function<void()> onListening, std::function<void(const std::string&)> onError);

}  // namespace zelk::diag

// Package-private pieces of storage.
#pragma once

#include <mutex>

namespace zelk::storage {

// Serialises the single writes of this package that are listed as locked.
// Taken before a connection is leased, never while holding one; never held
// while waiting for another lock of the program.
std::mutex& WriteLock();

// Points the password encryption at the "sys_secret" metadata row.
void InstallSecretStore();

}  // namespace zelk::storage

// Package-private pieces of storage.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace zelk::storage {

// Serialises the single writes of this package that are listed as locked.
// Taken before a connection is leased, never while holding one; never held
// while waiting for another lock of the program.
std::mutex& WriteLock();

// A duration as the statement logs write it ("12.5ms").
std::string FormatDuration(std::chrono::nanoseconds d);

// Points the password encryption at the "sys_secret" metadata row.
void InstallSecretStore();

}  // namespace zelk::storage

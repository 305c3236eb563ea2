// Thin wrappers over OpenSSL: cryptographic random, digests and AES-256-GCM.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

// OpenSSL frees its per-thread and global state from an exit handler, while threads that are
// still running may be using it (and a thread that ends after that handler loses its error
// state for good). A program with threads that can outlive `main` calls this first.
void KeepCryptoUntilExit();

// `n` bytes from the cryptographic random source; aborts if the source fails, since no caller
// can go on safely without it.
std::string RandomBytes(size_t n);
// Random text of `n` characters from [A-Za-z0-9], for temporary names.
std::string RandomName(size_t n);

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Md5(std::string_view data);     // 16 raw bytes

// AES-256-GCM with a random 12-byte nonce. The sealed form is nonce || ciphertext || 16-byte
// tag. `key` must be 32 bytes.
Result<std::string> SealAesGcm(std::string_view key, std::string_view plain);
Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed);

}  // namespace ombrix::base

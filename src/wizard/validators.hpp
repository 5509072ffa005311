#pragma once
// The checks applied to wizard answers, the URL port adjustment and the
// random passwords and keys.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace qor::wizard {

Status validateNotEmpty(const std::string& value);
// An http:// or https:// URL with a host.
Status validateURL(const std::string& value);
// A Docker image tag (config::ValidateImageTag).
Status validateImageTag(const std::string& value);
Status validateUUID(const std::string& value);
Status validateTenantSlug(const std::string& value);
Status validatePassword(const std::string& value);
Status validateHost(const std::string& value);
Status validatePortInt(int64_t value);
Status validateThreads(int64_t value);

// The URL with its port set to `port`; the very same text when the URL's
// explicit port already is `port`. Only the host:port part is rewritten.
Result<std::string> rewriteURLPort(const std::string& url, int64_t port);

// Fills the buffer from a cryptographically secure source.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
// The operating system's source (getrandom(2)).
Status SystemRandom(std::span<uint8_t> buf);

inline constexpr const char* kPasswordAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters of the 62-character alphabet.
Result<std::string> generatePassword(int n, const RandomSource& random = SystemRandom);
// 32 random bytes as 64 lower-case hexadecimal digits.
Result<std::string> generateCryptKey(const RandomSource& random = SystemRandom);

}  // namespace qor::wizard

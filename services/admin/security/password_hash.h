#pragma once
// The stored form of a console password: a salted PBKDF2-HMAC-SHA256 hash
// with its parameters, "$pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".

#include <string>

namespace nim::admin {

constexpr int kDefaultPasswordIterations = 60000;

bool IsPasswordHash(const std::string& stored);
// A new hash with a fresh random salt; "" when the crypto library fails.
std::string HashPassword(const std::string& password, int iterations);
// Compares in constant time; false for a malformed stored form.
bool VerifyPassword(const std::string& password, const std::string& stored);

}  // namespace nim::admin

#pragma once
// Secrets of the service: random tokens and codes, salted slow password hashes.
#include <string>
#include <string_view>

namespace zelvo::service {

std::string random_hex(std::size_t bytes);  // OpenSSL's RAND_bytes
std::string random_code();                  // six decimal digits, uniformly drawn
bool equal_constant_time(std::string_view a, std::string_view b);

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

std::string base64(std::string_view data);

}  // namespace zelvo::service

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Unkeyed BLAKE2b (RFC 7693) of any digest length from 1 to 64 bytes. OpenSSL 3.0 offers only
// the 64-byte digest, and a shorter BLAKE2b is not a cut of the longer one: the length is part
// of the hash's parameters. minisign's secret-key checksum is the 32-byte one.
std::vector<std::uint8_t> Blake2b(std::string_view message, std::size_t digestBytes);

/*
 * Computes unkeyed BLAKE2b digests of a message given whole. Blake2b sets up an eight-word state,
 * passes the message through Compress in 128-byte blocks and reads the digest out of the final
 * state. Compress runs twelve rounds of Mix over a sixteen-word work area and folds the result
 * back into the state, so blocks must go in message order.
 */
#include "Blake2b.h"

#include <array>
#include <stdexcept>

namespace {

constexpr std::size_t kBlockBytes = 128;

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// The message words each of the twelve rounds takes; rounds 10 and 11 repeat 0 and 1.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr std::uint64_t RotateRight(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The additions wrap modulo 2^64 by design. The rotation counts and the order of the steps are
// part of the algorithm; changing either changes every digest.
void Mix(std::array<std::uint64_t, 16>& v, int a, int b, int c, int d, std::uint64_t x,
         std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = RotateRight(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = RotateRight(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = RotateRight(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = RotateRight(v[b] ^ v[c], 63);
}

// `bytesSoFar`: the message bytes up to the end of this block, padding not counted.
void Compress(std::array<std::uint64_t, 8>& h, const std::uint8_t* block, std::uint64_t bytesSoFar,
              bool last) {
    std::array<std::uint64_t, 16> m{};
    // Words are little-endian whatever the host: j runs from 7 down to 0, so the block's bytes 01
    // 00 00 00 00 00 00 00 give the word 1.
    for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t j = 8; j-- > 0;) m[i] = (m[i] << 8) | block[i * 8 + j];
    }
    std::array<std::uint64_t, 16> v{};
    for (std::size_t i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = kIv[i];
    }
    // Messages stay far below 2^64 bytes: the high word of the counter is always 0.
    v[12] ^= bytesSoFar;
    // Marks the final block, so that it hashes differently from the same bytes in the middle of a
    // message.
    if (last) v[14] = ~v[14];
    for (int round = 0; round < 12; ++round) {
        const std::uint8_t* s = kSigma[round % 10];
        // Seen as a 4 by 4 square, the first four calls mix the columns and the next four the
        // diagonals.
        Mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        Mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        Mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        Mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        Mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        Mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        Mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        Mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::vector<std::uint8_t> Blake2b(std::string_view message, std::size_t digestBytes) {
    // The state is eight words of eight bytes, so a longer digest would read past its end.
    if (digestBytes < 1 || digestBytes > 64) {
        throw std::invalid_argument("BLAKE2b: a digest of 1 to 64 bytes");
    }
    // For a 32-byte digest the value mixed into the first word is 0x01010020.
    std::array<std::uint64_t, 8> h = kIv;
    // Parameter block: digest length, no key, fanout 1, depth 1.
    h[0] ^= 0x01010000 ^ digestBytes;

    const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
    std::size_t left = message.size();
    std::uint64_t done = 0;
    // The last block, full or not, is the one compressed as last; an empty message is one
    // block of zeros.
    while (left > kBlockBytes) {
        // The count includes the block about to be compressed. A 300-byte message is compressed
        // with 128, 256 and, as last, 300; one of exactly 128 bytes skips this loop.
        done += kBlockBytes;
        Compress(h, data, done, false);
        data += kBlockBytes;
        left -= kBlockBytes;
    }
    // Starts as zeros, which pads a short last block.
    std::array<std::uint8_t, kBlockBytes> last{};
    for (std::size_t i = 0; i < left; ++i) last[i] = data[i];
    Compress(h, last.data(), done + left, true);

    std::vector<std::uint8_t> digest(digestBytes);
    for (std::size_t i = 0; i < digestBytes; ++i) {
        // Bytes leave each word lowest first: digest byte 9 is bits 8 to 15 of h[1].
        digest[i] = static_cast<std::uint8_t>(h[i / 8] >> (8 * (i % 8)));
    }
    return digest;
}

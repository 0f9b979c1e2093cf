/*
 * Checks MD5 sums against the RFC 1321 test vectors, both in one call and through the stream. Each
 * text is summed whole by Md5OfBytes, then fed again to a fresh Md5OfBytesStream in pieces, and
 * both must give the same lowercase digits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/Md5.h"

using namespace talvik;

namespace {

struct Md5Vector {
    std::string text;
    std::string lower;
};

const Md5Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// The stream gives the same sum whatever pieces the bytes arrive in.
TEST(Md5OfBytes, Rfc1321Vectors) {
    for (const Md5Vector& v : kRfc1321) {
        EXPECT_EQ(Md5OfBytes(v.text.data(), v.text.size()), v.lower) << v.text;
        // Piece sizes run 1, 8, 15 and so on up to the text's length. The 80-digit text ends with
        // a piece of 78 followed by one of 2, and the empty text skips this loop.
        for (std::size_t piece = 1; piece <= v.text.size(); piece += 7) {
            Md5OfBytesStream stream;
            for (std::size_t at = 0; at < v.text.size(); at += piece) {
                stream.Update(v.text.data() + at, std::min(piece, v.text.size() - at));
            }
            EXPECT_EQ(stream.Finish(), v.lower) << v.text << " in pieces of " << piece;
        }
    }
}

}  // namespace

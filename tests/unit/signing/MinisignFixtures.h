#pragma once

// Keys and signatures made once with the minisign tool (0.11): `minisign -G -W`, then
// `minisign -Sm manifest -t 'talvik release 42'` (and `-l` for the legacy one). Key B's id starts
// with a zero byte, which minisign prints without leading zeros. The message is a manifest of the
// first format, made before format 2 replaced it; these tests take it as the bytes signed, which is
// all a signature covers, so it stays as the tool signed it.

#include <string>

namespace fixtures {

inline const std::string kManifest =
    "talvik-manifest 1\n"
    "version 42\n"
    "file 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 5 bin^hello.dll\n"
    "file 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 4 "
    "doc^Читать.txt\n";

inline const std::string kKeyAId = "97541383BC034A5A";
inline const std::string kKeyALine = "RWRaSgO8gxNUl3IoYM/bfqxjwFR1LXST+H5MfTodXqsABbwVDfp+nz+u";
inline const std::string kKeyAFile =
    "untrusted comment: minisign public key 97541383BC034A5A\n" + kKeyALine + "\n";

inline const std::string kKeyBId = "8D76825EF530771";
inline const std::string kKeyBLine = "RWRxB1PvJWjXCMgQ8f+JKOyzvcN8NW/pUDzN+UDPbSe2A4L6fdIJAlsB";
inline const std::string kKeyBFile =
    "untrusted comment: minisign public key 8D76825EF530771\n" + kKeyBLine + "\n";

// Key A's id with key B's Ed25519 key.
inline const std::string kKeyAIdWithKeyBLine =
    "RWRaSgO8gxNUl8gQ8f+JKOyzvcN8NW/pUDzN+UDPbSe2A4L6fdIJAlsB";

inline const std::string kTrustedComment = "talvik release 42";

// kManifest signed by key A, prehashed ("ED").
inline const std::string kSignatureA =
    "untrusted comment: signature from minisign secret key\n"
    "RURaSgO8gxNUl6wNZ+rEbzc/Nr7qwWcFvHUEQXMWDRsApvlCcNwvORhnddmBlyWf0FQjWbOSTqXfzaDDY43e01PcOPxK2E"
    "cGvgw=\n"
    "trusted comment: talvik release 42\n"
    "C5zXmMvHdKRGnJD0CqmjtQCU28BpL2jEjVHg83PHO6DdeX16m6/nUyYyl94sv1HtbbFYTdeT7J/My37A0jrRCQ==\n";

// kManifest signed by key A in the legacy format ("Ed": the message itself is signed).
inline const std::string kLegacySignatureA =
    "untrusted comment: signature from minisign secret key\n"
    "RWRaSgO8gxNUl5DNqDX80+8+MRoK9hOIL3SDz11wwKi/OA2wPnFn5FHMPrMh1B018l3Pvl0DTL9+7cStzzlLmXZ+gnIwNJ"
    "zqbgc=\n"
    "trusted comment: talvik release 42\n"
    "eUmSZNwmFdPd1M+xhMobJ8l+wNcNBKsofgl/Sq5nfHvE3wW5tEBmRBSrgsHM9pwr2YhFI+/WbDydgcxDjX7IDQ==\n";

// kManifest signed by key B, prehashed.
inline const std::string kSignatureB =
    "untrusted comment: signature from minisign secret key\n"
    "RURxB1PvJWjXCKitXEShajevXzzPKJTq3p4kWufOpZudl2+l1n7HX5+HfW+xmNdIHBCkBWSYDrdwRw1UgJ+oT0n5M6rD3D"
    "Gu+ww=\n"
    "trusted comment: talvik release 42\n"
    "r7E/HTaT/FqxK1Od9vETc0g1MRCx/YNywNeqn13i6T24vukmg6YhHfwPUMN7njM6tqekWzKG5AYjP+/kvPOHBw==\n";

}  // namespace fixtures

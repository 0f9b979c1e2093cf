#pragma once

namespace talvik {

// Names and numbers that the client and the update server share on the wire. Both sides read
// them from here, so a misspelt member cannot make one side silently ignore the other.

namespace protocol {

// Request kinds, the value of "requestKey" and "answerKey". No message uses kind 2.
inline constexpr int kLastVersion = 1;
inline constexpr int kFileOfUpdate = 3;
inline constexpr int kFullVersion = 4;
inline constexpr int kFileOfFullVersion = 5;
inline constexpr int kAvailableVersions = 6;
inline constexpr int kRange = 7;
inline constexpr int kFileOfRange = 8;

// Member names. Spellings are fixed by the protocol, "GetAvalableVersions" included.
inline constexpr char kRequestKey[] = "requestKey";
inline constexpr char kAnswerKey[] = "answerKey";
inline constexpr char kGetLastVersion[] = "GetLastVersion";
inline constexpr char kIdVersion[] = "idVersion";
inline constexpr char kIndexFile[] = "IndexFile";
inline constexpr char kGetAvalableVersions[] = "GetAvalableVersions";
inline constexpr char kStartVersion[] = "StartVersion";
inline constexpr char kEndVersion[] = "EndVersion";
inline constexpr char kDescription[] = "Description";
inline constexpr char kCountFiles[] = "CountFiles";
inline constexpr char kDateTime[] = "DateTime";
inline constexpr char kCountUpdates[] = "countUpdates";
inline constexpr char kUpdates[] = "updates";
inline constexpr char kNameApp[] = "nameApp";
inline constexpr char kMd5Pack[] = "MD5_PACK";
inline constexpr char kMd5[] = "MD5";
inline constexpr char kFile[] = "FILE";
// The maker's signed list of an update's files and minisign's signature of it: in version
// answers for the version they name, in file answers for the update the file comes from. A
// client without trusted keys never reads them.
inline constexpr char kManifest[] = "MANIFEST";
inline constexpr char kManifestSig[] = "MANIFEST_SIG";
// Every signature of that manifest (an array of minisign signature texts), for clients that need
// a threshold of release keys; "MANIFEST_SIG" is its first.
inline constexpr char kManifestSigs[] = "MANIFEST_SIGS";
// In every version answer of a server in root mode: every root after the first, in version order,
// each an object {"root": text, "signatures": [signature texts]}; the timestamp's text and its
// signatures (an array of signature texts).
inline constexpr char kRoots[] = "ROOTS";
inline constexpr char kRootText[] = "root";
inline constexpr char kRootSignatures[] = "signatures";
inline constexpr char kTimestamp[] = "TIMESTAMP";
inline constexpr char kTimestampSigs[] = "TIMESTAMP_SIGS";

// "nameApp" separates directory levels with this character.
inline constexpr char kPathSeparator = '^';

}  // namespace protocol

}  // namespace talvik

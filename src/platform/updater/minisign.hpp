#pragma once
// minisign public keys and signatures, verified with libsodium (Ed25519).
//
// A signature file has four lines: an untrusted comment, the signature line (base64 of the
// algorithm "Ed" or "ED", the 8-byte key id and the 64-byte Ed25519 signature), the trusted
// comment and its global signature (Ed25519 over the signature bytes followed by the trusted
// comment). "Ed" signs the bytes themselves; "ED" signs their BLAKE2b-512 hash.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  enum class Algorithm { Legacy, Prehashed };
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  ///< the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

/// Reads a public key in any of its written forms: the 152-character setting (base64 of the
/// two-line key file), the two-line key file itself, or the bare base64 key line.
core::Result<PublicKey> parse_public_key(std::string_view text);

/// Reads the four-line text of a signature file (LF or CRLF line ends).
core::Result<Signature> parse_signature(std::string_view text);

/// Checks `signature` over exactly `bytes`: the key id must be `key`'s, the signature must match
/// the bytes (or their hash for the prehashed form) and the global signature the trusted comment.
/// Every error text names the signature.
core::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view bytes);

/// The key id as minisign prints it (16 upper-case hex digits, most significant first).
std::string key_id_text(const KeyId& id);

}  // namespace velmora::platform::updater

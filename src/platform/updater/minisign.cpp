/*
 * Reads minisign public keys and signature files into fixed-size structs and checks a signature
 * against the downloaded bytes. Parsing splits the text into lines, decodes the base64 strictly
 * and checks each length before copying. It proves nothing about authenticity: a parsed Signature,
 * its trusted comment included, means something only after verify succeeds. verify compares key
 * ids, then checks the signature over the bytes or their hash, and last the global signature over
 * the trusted comment.
 */
#include "platform/updater/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace velmora::platform::updater {
namespace {

// Algorithm, key id and key: 42 bytes, which base64 writes as 56 characters without padding.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends with a space, unlike the prefix above, because its length is used to cut out the comment
// text exactly.
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The static makes the call happen once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Always large enough: 56 characters give 56 / 4 * 3 + 3 = 45 bytes of room for 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line break inside the text is refused. Because an end
  // pointer is passed, libsodium may succeed after decoding only the front part; the comparison
  // with the text's end rejects that.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

// The lines are views into the caller's text, which must outlive them. Empty lines at the end are
// dropped and inner ones kept, so "a\r\nb\n\n" gives "a" and "b", and a blank line in the middle
// makes the callers' line counts fail.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

core::Result<PublicKey> key_from_line(std::string_view line) {
  auto raw = base64_decode(trim(line));
  // The size is checked first, so the index and copy offsets below stay in range: bytes 0-1
  // algorithm, 2-9 key id, 10-41 key. Keys use "Ed" whichever form the signature has.
  if (!raw || raw->size() != kKeyLineBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return core::err("the update public key is not a minisign public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // The id is stored least significant byte first, so it is printed from the end: bytes 01 00 00
  // 00 00 00 00 00 give "0000000000000001".
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

core::Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  if (text.empty()) return core::err("no update public key is configured");
  if (text.starts_with(kUntrusted)) {
    auto lines = lines_of(text);
    if (lines.size() != 2) return core::err("the update public key is not a minisign public key");
    return key_from_line(lines[1]);
  }
  // Tried before the setting form. Both are plain base64, but a whole key file does not decode to
  // 42 bytes, so it falls through to the next step.
  if (auto direct = key_from_line(text)) return direct;
  // The setting form: base64 of the whole two-line key file.
  auto decoded = base64_decode(text);
  if (!decoded) return core::err("the update public key is not a minisign public key");
  // Must stay alive until the return, since the lines are views into it; key_from_line copies what
  // it needs.
  std::string file(decoded->begin(), decoded->end());
  if (!std::string_view(file).starts_with(kUntrusted)) return core::err("the update public key is not a minisign public key");
  auto lines = lines_of(file);
  if (lines.size() != 2) return core::err("the update public key is not a minisign public key");
  return key_from_line(lines[1]);
}

core::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(trim(text));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return core::err("the update signature is not a minisign signature");
  Signature sig;
  auto raw = base64_decode(trim(lines[1]));
  if (!raw || raw->size() != kSignatureLineBytes) return core::err("the update signature is not a minisign signature");
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') sig.algorithm = Signature::Algorithm::Legacy;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') sig.algorithm = Signature::Algorithm::Prehashed;
  else return core::err("the update signature uses an unknown signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Not trimmed, because the global signature covers the comment's exact characters, spaces
  // included.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // Unlike the signature line, this one has no algorithm or key id in front, just the 64 signature
  // bytes.
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return core::err("the update signature is not a minisign signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

core::Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view bytes) {
  if (!sodium_ready()) return core::err("signature check unavailable: libsodium could not start");
  // This gives a clear message when the wrong key is configured, but proves nothing by itself: the
  // id is plain data in the file, and the checks below decide.
  if (sig.key_id != key.key_id)
    return core::err(fmt::format("the update's signature was made with key {}, not the configured key {}",
                                 key_id_text(sig.key_id), key_id_text(key.key_id)));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int bad;
  if (sig.algorithm == Signature::Algorithm::Prehashed) {
    // The maximum size is 64 bytes, which makes this BLAKE2b-512, and the null key makes it
    // unkeyed. Both must match what the signer hashed.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), data, bytes.size(), key.key.data());
  }
  if (bad != 0) return core::err("signature verification failed: the signature does not match the downloaded file");
  // Built with an explicit length because signature bytes may contain zeros. For the comment
  // "release" the signed message is 64 + 7 = 71 bytes. Including the signature ties the comment to
  // it, so a comment taken from another signature fails.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return core::err("signature verification failed: the trusted comment does not match its signature");
  return {};
}

}  // namespace velmora::platform::updater

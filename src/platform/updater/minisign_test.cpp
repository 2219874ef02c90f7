/*
 * Checks the parsing and verification code against keys and signatures made by the real minisign
 * program, and skips those tests when it is not installed. MinisignTest runs each of its tests
 * twice, once per signature form, on an archive signed in SetUp with one of two key pairs. Each
 * failure test changes a single thing, such as the bytes, the key, the comment or the algorithm,
 * to show which check catches it. The MinisignKeys tests cover the written forms of a key and
 * malformed input.
 */
#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "platform/updater/updater_test_support.hpp"

namespace velmora::platform::updater {
namespace {
using namespace testing;

// The parameter is true for the legacy form and false for the prehashed one.
class MinisignTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (minisign_path().empty()) GTEST_SKIP() << "minisign is not installed";
    key_ = make_keys(dir_.path(), "release");
    other_ = make_keys(dir_.path(), "other");
    file_ = dir_.path() / "archive.tar.gz";
    write_file(file_, program_archive("new"));
    sig_text_ = sign(key_, file_, legacy());
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // signature.
    ASSERT_FALSE(sig_text_.empty());
  }
  bool legacy() const { return GetParam(); }
  PublicKey key(const KeyPair& k) {
    auto parsed = parse_public_key(k.pub_text());
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }

  TempDir dir_;
  KeyPair key_, other_;
  fs::path file_;
  std::string sig_text_;
};

TEST_P(MinisignTest, GoodSignatureVerifiesInItsForm) {
  auto sig = parse_signature(sig_text_);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->algorithm, legacy() ? Signature::Algorithm::Legacy : Signature::Algorithm::Prehashed);
  EXPECT_EQ(sig->trusted_comment, "release");
  auto ok = verify(key(key_), *sig, read_file(file_));
  EXPECT_TRUE(ok) << ok.error();
}

TEST_P(MinisignTest, ChangedBytesFail) {
  auto sig = parse_signature(sig_text_);
  ASSERT_TRUE(sig);
  std::string bytes = read_file(file_);
  // Three small changes: the last byte cut off, one byte added, and one bit flipped in the middle
  // with the length unchanged.
  for (std::string changed : {bytes.substr(0, bytes.size() - 1), bytes + "x", [&] {
         std::string c = bytes;
         c[c.size() / 2] ^= 1;
         return c;
       }()}) {
    auto r = verify(key(key_), *sig, changed);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
  }
}

TEST_P(MinisignTest, OtherKeyIsRefusedByKeyId) {
  auto sig = parse_signature(sig_text_);
  ASSERT_TRUE(sig);
  auto r = verify(key(other_), *sig, read_file(file_));
  ASSERT_FALSE(r);
  // The message has to name both ids, the one that signed and the one configured, so that a wrong
  // setting can be recognised.
  EXPECT_NE(r.error().find(key_id_text(key(key_).key_id)), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("not the configured key " + key_id_text(key(other_).key_id)), std::string::npos);
  // Same key id but another key's bytes: the signature itself fails.
  PublicKey forged = key(other_);
  // Giving the other key the expected id gets past the id comparison, so this reaches the
  // signature check itself.
  forged.key_id = key(key_).key_id;
  EXPECT_FALSE(verify(forged, *sig, read_file(file_)));
}

TEST_P(MinisignTest, TamperedTrustedCommentFails) {
  std::string text = sig_text_;
  auto at = text.find("trusted comment: release");
  ASSERT_NE(at, std::string::npos);
  // 24 is the length of "trusted comment: release", 17 for the prefix and 7 for the word. The
  // signature over the file stays valid, so the error must come from the global signature check,
  // as the text looked for below confirms.
  text.replace(at, 24, "trusted comment: release 9.9.9");
  auto sig = parse_signature(text);
  ASSERT_TRUE(sig);
  auto r = verify(key(key_), *sig, read_file(file_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();
}

TEST_P(MinisignTest, AlgorithmSwapFails) {
  // The same signature bytes claimed for the other form do not verify.
  auto sig = parse_signature(sig_text_);
  ASSERT_TRUE(sig);
  // Only the field changes, so verify takes its other branch: a signature made over the hash is
  // checked against the raw bytes, or the reverse.
  sig->algorithm = legacy() ? Signature::Algorithm::Prehashed : Signature::Algorithm::Legacy;
  EXPECT_FALSE(verify(key(key_), *sig, read_file(file_)));
}

// The names replace the index in the test's name, so a failure shows which form it was.
INSTANTIATE_TEST_SUITE_P(Forms, MinisignTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Prehashed"; });

TEST(MinisignKeys, EveryWrittenFormReadsTheSameKey) {
  if (minisign_path().empty()) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  KeyPair k = make_keys(dir.path(), "k");
  const std::string file = k.pub_text();
  // The 56 characters after the first line break are the bare key line: 42 bytes in base64.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  const std::string setting = setting_form(file);
  // Base64 writes four characters for every three bytes begun, so a 113-byte file gives (113 + 2)
  // / 3 * 4 = 152.
  EXPECT_EQ(setting.size(), (file.size() + 2) / 3 * 4);
  auto a = parse_public_key(file), b = parse_public_key(line), c = parse_public_key(setting);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->key, c->key);
  EXPECT_EQ(a->key_id, c->key_id);
  // The key file's comment names the id in hexadecimal without leading zeros (one key in sixteen has
  // a shorter comment), so the id is compared as a number.
  const std::string first_line = file.substr(0, file.find('\n'));
  // The id is the last word of the key file's comment line.
  const std::string named = first_line.substr(first_line.rfind(' ') + 1);
  EXPECT_EQ(std::stoull(named, nullptr, 16), std::stoull(key_id_text(a->key_id), nullptr, 16))
      << "the id as the key file names it: " << first_line;
}

TEST(MinisignKeys, MalformedTextsAreRefused) {
  // Each text goes through both parsers. The last one has the four lines of a signature file, so
  // it gets past the line count and fails on the base64 of its second line; as a key file it
  // already has too many lines. No keys are made here, so this runs without minisign.
  for (const char* text : {"", "short", "untrusted comment: x\n", "RWQAAAA=",
                           "untrusted comment: a\nnot base64!\ntrusted comment: b\nAAAA\n"}) {
    EXPECT_FALSE(parse_public_key(text)) << text;
    EXPECT_FALSE(parse_signature(text)) << text;
  }
}

}  // namespace
}  // namespace velmora::platform::updater

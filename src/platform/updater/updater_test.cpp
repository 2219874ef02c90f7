/*
 * Exercises the updater from URL and manifest parsing up to complete installs against a loopback
 * server with real minisign signatures. The fixture prepares an install root whose current release
 * is 0.999.20, and publish() serves an archive with a manifest signed by the fixture's key. Tests
 * then run check() before downloading, since the updater keeps the found release between calls.
 * The failure cases examine both the error text and the "current" link, which must still name the
 * old release. End-to-end tests are skipped where minisign is not installed.
 */
#include "platform/updater/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/updater/fetch.hpp"
#include "platform/updater/updater_test_support.hpp"

namespace velmora::platform::updater {
namespace {
using namespace testing;

// Keeps each event's name and payload in the order emitted, so tests can check the sequence as
// well as the content.
class RecordingSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(name), payload);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(UpdaterUrls, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The refused hosts include names that merely begin with a loopback address, such as
  // "127.0.0.1.evil.example", so a prefix comparison would not pass. Accepted ones cover another
  // 127.x.x.x address, "localhost" and bracketed IPv6.
  const Case cases[] = {
      {"https://downloads.example/velmora.json", true},  {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},                       {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},                         {"http://downloads.example/x", false},
      {"http://127.0.0.1.evil.example/x", false},         {"http://localhost.evil.example/x", false},
      {"ftp://127.0.0.1/x", false},                       {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(check_update_url(c.url)), c.ok) << c.url;
}

TEST(UpdaterManifest, FieldsAndTargets) {
  const char* text = R"({"version":"0.999.21","notes":"fixes","pub_date":"2026-12-01T09:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://d.example/a.tar.gz","signature":"sig"}}})";
  auto r = parse_manifest(text, "linux-x86_64");
  // Two conditions are checked: the parse succeeded and it holds a release. The message reads
  // error() only when the parse failed, as a successful result has none.
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->version, "0.999.21");
  EXPECT_EQ((*r)->notes, "fixes");
  EXPECT_EQ((*r)->url, "https://d.example/a.tar.gz");
  // The same valid text for a platform it does not list: the call succeeds but holds no release.
  auto other = parse_manifest(text, "linux-aarch64");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto missing = parse_manifest(R"({"version":"1.0.0"})", "linux-x86_64");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `platforms`"), std::string::npos) << missing.error();
  // A version that is not a number form and, below, JSON cut off after its first character are
  // both errors rather than an empty result.
  EXPECT_FALSE(parse_manifest(R"({"version":"one","platforms":{}})", "linux-x86_64"));
  EXPECT_FALSE(parse_manifest("[", "linux-x86_64"));
}

// A loopback update server, a signing key and an install root with 0.999.20 current.
class UpdaterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (minisign_path().empty()) GTEST_SKIP() << "minisign is not installed";
    key_ = make_keys(dir_.path(), "release");
    root_ = dir_.path() / "install";
    write_file(root_ / "velmora-0.999.20" / "velmora", "#!/bin/sh\necho old\n");
    fs::permissions(root_ / "velmora-0.999.20" / "velmora", fs::perms(0755));
    // The target is relative, so current() returns just the folder name, such as
    // "velmora-0.999.20".
    fs::create_directory_symlink("velmora-0.999.20", root_ / "current");
  }

  /// Publishes `archive` as `version`, signed over `signed_bytes` (the archive itself by default).
  /// `trusted` replaces the signature's trusted comment ("velmora free <version>").
  void publish(const std::string& version, const std::string& archive, std::optional<std::string> signed_bytes = {},
               bool legacy = false, std::optional<std::string> trusted = {}) {
    // The signed file lives beside the install root, not in it, so tests can list the root and
    // find only what an install put there.
    const fs::path file = dir_.path() / ("signed-" + version);
    // Signing other bytes than those served is how a test makes a well-formed signature that does
    // not fit the archive.
    write_file(file, signed_bytes.value_or(archive));
    const std::string sig = sign(key_, file, legacy, trusted.value_or("velmora free " + version));
    server_.put("/files/velmora-" + version + ".tar.gz", archive);
    nlohmann::json manifest = {{"version", version},
                               {"platforms",
                                {{platform_target(),
                                  {{"url", server_.base_url() + "/files/velmora-" + version + ".tar.gz"}, {"signature", sig}}}}}};
    // The path does not contain the version, so the updater finds whichever release was published
    // without a change of settings.
    server_.put("/velmora-free/beta/1/latest-" + platform_target() + ".json", manifest.dump());
  }

  // Built by hand instead of through settings_from_configuration, so the environment and the
  // build's own host and key have no influence on these tests.
  Settings settings() const {
    Settings s;
    s.endpoint = server_.base_url() + std::string(kManifestPath);
    s.pubkey = setting_form(key_.pub_text());
    s.current_version = "0.999.20";
    s.target = platform_target();
    s.install_root = root_;
    return s;
  }
  std::string current() const { return fs::read_symlink(root_ / "current").string(); }

  TempDir dir_;
  KeyPair key_;
  fs::path root_;
  LoopbackServer server_;
  RecordingSink sink_;
};

TEST_F(UpdaterEndToEnd, GoodUpdateInstallsWithProgress) {
  for (bool legacy : {false, true}) {
    // Each pass needs its own higher version. In the second one the link already names 0.999.21,
    // but the updater still compares with the 0.999.20 in its settings, so 0.999.22 counts as
    // newer.
    const std::string version = legacy ? "0.999.22" : "0.999.21";
    const std::string archive = program_archive("v" + version);
    publish(version, archive, std::nullopt, legacy);
    Updater updater(settings(), &sink_);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, version);
    EXPECT_EQ(release_json(**found, "0.999.20")["version"], version);
    // The sink is shared by both passes; without this, front() in the second would be the first
    // pass's Started event.
    sink_.events.clear();
    auto done = updater.download_and_install();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(current(), "velmora-" + version);
    EXPECT_EQ(read_file(root_ / "current" / "audio" / "readme.txt"), "v" + version);

    ASSERT_GE(sink_.events.size(), 3u);
    for (const auto& [name, _] : sink_.events) EXPECT_EQ(name, "updater-download-progress");
    EXPECT_EQ(sink_.events.front().second,
              (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
    EXPECT_EQ(sink_.events.back().second, (nlohmann::json{{"event", "Finished"}}));
    std::size_t sum = 0;
    // Skips the first and last events, which are Started and Finished. The chunk lengths in
    // between must add up to the archive's size, so no part goes unreported or is counted twice.
    for (std::size_t i = 1; i + 1 < sink_.events.size(); ++i) {
      EXPECT_EQ(sink_.events[i].second["event"], "Progress");
      sum += sink_.events[i].second["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, archive.size());
  }
}

TEST_F(UpdaterEndToEnd, BadSignatureInstallsNothing) {
  // The server hands out the "evil" archive while the signature covers the "good" one. The
  // manifest and trusted comment are in order, so only the check over the bytes can refuse it.
  publish("0.999.21", program_archive("evil"), program_archive("good"));
  Updater updater(settings(), &sink_);
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto r = updater.download_and_install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
  EXPECT_EQ(current(), "velmora-0.999.20");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing. The exact
  // list also proves that no partial or temporary folder was left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "velmora-0.999.20"}));
  // Nor does a later install pick up the refused bytes.
  EXPECT_FALSE(updater.install());
  EXPECT_EQ(current(), "velmora-0.999.20");
}

// An old release, signed as such, offered by the (unsigned) manifest under a new number: the
// signed version is not the offered one, so nothing is installed. Nor is a signature that names
// no version, or a signed version the running one already has.
TEST_F(UpdaterEndToEnd, SignatureOfAnotherVersionInstallsNothing) {
  struct Case {
    const char* offered;
    const char* trusted;
    const char* error;
  };
  // In the first row 999.0.0 is newer than 0.999.20 and passes check(); only the signed 0.0.1
  // gives it away. The second row differs in build metadata alone. The others lack the required
  // prefix, so they name no version at all.
  const Case cases[] = {
      {"999.0.0", "velmora free 0.0.1", "the signature is for release \"velmora free 0.0.1\", but the manifest offers 999.0.0"},
      {"0.999.21", "velmora free 0.999.21+other", "but the manifest offers 0.999.21"},
      {"0.999.21", "release", "the signature's trusted comment \"release\" names no release version"},
      {"0.999.21", "", "names no release version"},
      {"0.999.21", "velmora studio 0.999.21", "the signature's trusted comment \"velmora studio 0.999.21\" names no release version"},
  };
  for (const auto& c : cases) {
    publish(c.offered, program_archive("old"), std::nullopt, false, std::string(c.trusted));
    Updater updater(settings(), &sink_);
    auto found = updater.check();
    // The check still succeeds because it compares only the manifest's version; the trusted
    // comment is not read until the download.
    ASSERT_TRUE(found && *found) << c.trusted;
    auto r = updater.download_and_install();
    ASSERT_FALSE(r) << c.trusted;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();  // the page's verification wording
    EXPECT_FALSE(updater.install());
    EXPECT_EQ(current(), "velmora-0.999.20");
    EXPECT_FALSE(fs::exists(root_ / ("velmora-" + std::string(c.offered))));
  }
}

TEST(TrustedCommentVersion, IsTheWholeCommentsForm) {
  // The trailing blank is trimmed. The rest splits into 1.4.0, the pre-release parts "beta" and
  // "2", and the build "b7".
  auto v = trusted_comment_version("velmora free 1.4.0-beta.2+b7 ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, "b7");
  // A leading "v" is accepted after the prefix, though "v2.0.0" without the prefix is refused
  // below.
  EXPECT_TRUE(trusted_comment_version("velmora free v2.0.0"));
  // Another product of the same version, signed with the same key, or any comment that merely
  // ends in a version.
  for (const char* bad : {"", "velmora free", "velmora free ", "v2.0.0", "velmora pro 1.4.0", "other velmora free 1.4.0",
                          "Velmora Free 1.4.0", "velmora free  1.4.0", "velmora free 1.4.0 extra", "velmora-free 1.4.0",
                          "timestamp:1700000000\tfile:a.tar.gz\thashed", "1.0.0 velmora"}) {
    auto r = trusted_comment_version(bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the comment as given, with its trailing blanks, and is the same whether
    // the prefix or the version was at fault.
    EXPECT_EQ(r.error(), fmt::format("the signature's trusted comment \"{}\" names no release version (expected "
                                     "\"velmora free <version>\")",
                                     bad));
  }
}

TEST_F(UpdaterEndToEnd, WrongKeyInstallsNothing) {
  publish("0.999.21", program_archive("new"));
  KeyPair other = make_keys(dir_.path(), "other");
  Settings s = settings();
  s.pubkey = setting_form(other.pub_text());
  Updater updater(s, &sink_);
  // Passes although the key is the wrong one: check() only makes sure that the key can be parsed.
  // The mismatch shows up when the downloaded bytes are verified.
  ASSERT_TRUE(updater.check());
  auto r = updater.download_and_install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("signature was made with key"), std::string::npos) << r.error();
  EXPECT_EQ(current(), "velmora-0.999.20");
}

TEST_F(UpdaterEndToEnd, VersionsNotNewerAreNotOffered) {
  // Covers the equal version, a lower patch, a pre-release of the running version, and 0.998.99,
  // whose higher patch number does not outweigh its lower minor number.
  for (const char* version : {"0.999.20", "0.999.19", "0.999.20-rc.1", "0.998.99"}) {
    publish(version, program_archive("old"));
    Updater updater(settings(), &sink_);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found) << version;
    // Nothing was kept by the check, so the download step fails before any transfer.
    EXPECT_FALSE(updater.download_and_install()) << version;
  }
  EXPECT_EQ(current(), "velmora-0.999.20");
}

TEST_F(UpdaterEndToEnd, ServerAndConfigurationFailuresAreErrors) {
  // Must come before the first publish() in this test, as the 404 depends on the server having no
  // manifest yet.
  Updater missing(settings(), &sink_);
  auto r = missing.check();  // nothing published: 404
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("answered 404"), std::string::npos) << r.error();

  Settings none = settings();
  none.endpoint.clear();
  EXPECT_FALSE(Updater(none, &sink_).check());
  // No manifest is published at this point either. Getting a public key error instead of a 404
  // shows that the key is examined before anything is fetched.
  for (const char* key : {"", "not a key"}) {
    Settings bad_key = settings();
    bad_key.pubkey = key;
    auto refused = Updater(bad_key, &sink_).check();
    ASSERT_FALSE(refused) << key;
    EXPECT_NE(refused.error().find("public key"), std::string::npos) << refused.error();
  }

  publish("0.999.21", program_archive("new"));
  Settings no_root = settings();
  no_root.install_root.reset();
  Updater cannot_install(no_root, &sink_);
  // A missing install root does not affect the check. The archive is downloaded and verified as
  // well, and only the install step refuses.
  ASSERT_TRUE(cannot_install.check());
  auto installed = cannot_install.download_and_install();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("cannot update itself"), std::string::npos);

  Settings small = settings();
  // Limits the archive alone. The manifest has its own limit, so the check succeeds and the error
  // comes from the download.
  small.max_archive_bytes = 10;
  Updater capped(small, &sink_);
  ASSERT_TRUE(capped.check());
  auto big = capped.download();
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("larger than 10 bytes"), std::string::npos) << big.error();
  EXPECT_EQ(current(), "velmora-0.999.20");
}

}  // namespace
}  // namespace velmora::platform::updater

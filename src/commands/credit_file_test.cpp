/*
 * Runs the credit text parser, the fields derived from it and the credits commands against small
 * files written into temporary folders. The first tests call the parsing functions directly, while
 * the command tests go through a Harness whose audio, data and resource roots they fill before
 * each call. Expected values are mostly tables or JSON members, so a changed rule shows up as one
 * failing row. The last test also replaces the process launcher, which lives outside the test and
 * has to be put back at its end.
 */
#include "commands/credit_file.hpp"

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "platform/desktop/desktop.hpp"

namespace velmora::commands {
namespace {

using namespace testing;

// A value runs until a line with another key, so indented text after DESCRIPTION stays in it with
// its line break. A repeated key starts over: with "NAME: a" then "NAME: b" the answer is "b", and
// the preamble before the first key belongs to no value. NAMES does not count as NAME, because
// only white space may stand between key and colon.
TEST(CreditText, ParsesKeysValuesAndContinuations) {
  struct Case {
    const char* text;
    const char* key;
    // Absent stands for a missing key as well as for a value left empty after trimming, as "###"
    // is once its marks are removed.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Name : Felt Piano\n", "NAME", "Felt Piano"},
      {"NAMES: x\n", "NAME", std::nullopt},
      {"DESCRIPTION: Upright piano\n  recorded close\nAUTHOR: someone\n", "DESCRIPTION", "Upright piano\n  recorded close"},
      {"DESCRIPTION: Upright piano\r\n  recorded close\r\nAUTHOR: someone", "author", "someone"},
      {"NOTE: ## Read me", "NOTE", "Read me"},
      {"NOTE:   \n", "NOTE", std::nullopt},
      {"NOTE: ###\n", "NOTE", std::nullopt},
      {"preamble\nNAME: a\nNAME: b\nLICENSE: x", "NAME", "b"},
      {"  license\t: CC BY 4.0\n", "LICENSE", "CC BY 4.0"},
      {"SOURCE: s\n", "NAME", std::nullopt},
  };
  // Streaming the text names the failing row, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(parse_credit_text(c.text, c.key), c.expected) << c.text;
}

// Covers what is derived on top of the raw keys. A closing "(CC BY 4.0)" leaves the description,
// but "(2019)" stays. Without an AUTHOR, the words after "by" in the description serve: "Nylon
// guitar by Some Player (CC0)" gives "Some Player", while a "by" inside the parentheses gives
// nobody. Licence tags come from the LICENSE key alone and are brought to one spelling, so
// "cc-by-sa 3.0 unported" becomes "CC BY-SA 3.0"; CC0 yields no tag.
TEST(CreditText, DerivedFields) {
  TempDir dir;
  struct Case {
    const char* text;
    // The rows are filled by position, so this order must match the table below.
    std::optional<std::string> description, author, licence;
  };
  const Case cases[] = {
      {"DESCRIPTION: Grand piano (CC BY 4.0)\n", "Grand piano", std::nullopt, std::nullopt},
      {"DESCRIPTION: Grand piano (2019)\n", "Grand piano (2019)", std::nullopt, std::nullopt},
      {"DESCRIPTION: Felt piano (recorded by a friend)\n", "Felt piano", std::nullopt, std::nullopt},
      {"DESCRIPTION: Nylon guitar by Some Player (CC0)\n", "Nylon guitar by Some Player", "Some Player", std::nullopt},
      {"AUTHOR:\n\n  Ann  \nLICENSE: cc-by-sa 3.0 unported\n", std::nullopt, "Ann", "CC BY-SA 3.0"},
      {"LICENSE: CC BY 4.0.\n", std::nullopt, std::nullopt, "CC BY 4.0"},
      {"LICENSE: cc by-nc-nd 4.0\n", std::nullopt, std::nullopt, "CC BY-NC-ND 4.0"},
      {"LICENSE: cc-by\n", std::nullopt, std::nullopt, "CC BY"},
      {"LICENSE: CC0 1.0\n", std::nullopt, std::nullopt, std::nullopt},
      {"LICENSE: Creative Commons\n", std::nullopt, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each row gets a folder of its own, "0", "1" and so on, so no credit text carries over into
    // the next row.
    fs::path folder = dir.path() / std::to_string(i++);
    write_text(folder / "_credit.txt", c.text);
    EXPECT_EQ(credit_description(folder), c.description) << c.text;
    EXPECT_EQ(credit_author(folder), c.author) << c.text;
    EXPECT_EQ(credit_licence_tag(folder), c.licence) << c.text;
  }
  // Not UTF-8: unreadable.
  write_text(dir.path() / "bad" / "_credit.txt", "NAME: \xff\xfe\n");
  // The key line itself is plain ASCII, yet two bad bytes in the value make the whole file count
  // as unreadable.
  EXPECT_EQ(read_credit_field(dir.path() / "bad", "NAME"), std::nullopt);
  EXPECT_EQ(credit_author(dir.path() / "missing"), std::nullopt);
}

TEST(CreditText, SubfoldersAndSharedEntryNames) {
  TempDir dir;
  // "b" is made before "a" so that creation order cannot pass for sorted order.
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "a");
  write_text(dir.path() / "file.txt", "x");
  // A link to a folder is listed too, under the path of the link and not that of its target.
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "c-link");
  EXPECT_EQ(list_subfolders(dir.path()),
            (std::vector<fs::path>{dir.path() / "a", dir.path() / "b", dir.path() / "c-link"}));
  EXPECT_TRUE(list_subfolders(dir.path() / "missing").empty());
  // This folder does not exist, so the name must come from the folder name: the leading underscore
  // goes and "-" and "_" turn into spaces. The credit path is filled in all the same.
  auto e = shared_credit_entry("pianos", dir.path() / "_felt-piano_set");
  EXPECT_EQ(e.name, "felt piano set");
  EXPECT_EQ(e.creditPath, (dir.path() / "_felt-piano_set" / "_credit.txt").string());
  EXPECT_EQ(section_slug("OTHER LIBRARIES & ALGORITHMS"), "other-libraries-and-algorithms");
  EXPECT_EQ(section_slug("SYNTH ENGINE DSP"), "synth-engine-dsp");
}

TEST(CreditCommands, SectionsFromAnEmptyAndAFilledLicencesFolder) {
  Harness h;
  auto empty = h.call("list_credit_sections").json();
  // Stops the test here on a wrong count, because the lines below index up to section 7.
  ASSERT_EQ(empty.size(), 8u);
  EXPECT_EQ(empty[0]["title"], "DRUMS");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(empty[0]["note"].get<std::string>().rfind("All factory drum samples are original sound design", 0), 0u);
  EXPECT_EQ(empty[7]["title"], "LEGAL");
  EXPECT_TRUE(empty[7]["footer"].is_string());
  EXPECT_TRUE(empty[1]["footer"].is_null());
  EXPECT_EQ(empty[1]["entries"].size(), 13u);
  EXPECT_EQ(empty[1]["entries"][6]["name"], "Rock 80s");
  EXPECT_TRUE(empty[1]["entries"][6]["creditPath"].is_null());
  EXPECT_EQ(empty[7]["entries"][0]["name"], "End User Licence Agreement");

  // A licences folder in the writable data root is not the one the program ships.
  write_text(h.data() / "licenses" / "amps" / "07_Rock_80s.txt", "NAME: wrong root\n");
  EXPECT_TRUE(h.call("list_credit_sections").json()[1]["entries"][6]["creditPath"].is_null());
  const fs::path lic = h.resources() / "licenses";
  // NAME runs over two lines here, and only the first, trimmed, may become the entry's name.
  write_text(lic / "amps" / "07_Rock_80s.txt", "NAME:  Rock Eighty  \n  second line\nAUTHOR: x\n");
  // A section's note file is named after its slug, and its NOTE takes the place of the built-in
  // note.
  write_text(lic / "_sections" / "drums.txt", "NOTE: Our own drums.\n");
  write_text(lic / "_sections" / "fonts.txt", "NAME: no note here\n");
  auto filled = h.call("list_credit_sections");
  auto j = filled.json();
  auto rock = j[1]["entries"][6];
  EXPECT_EQ(rock["name"], "Rock Eighty");
  // The text written above has no LICENSE line, so this tag cannot have come from it.
  EXPECT_EQ(rock["licenceTag"], "CC BY 4.0");
  EXPECT_EQ(rock["creditPath"], (lic / "amps" / "07_Rock_80s.txt").string());
  EXPECT_EQ(j[0]["note"], "Our own drums.");
  EXPECT_TRUE(j[5]["note"].is_null());
  // Entry keys in their documented order.
  EXPECT_NE(filled.text.find(R"({"name":"Rock Eighty","description":)"), std::string::npos);
}

// Three of the five folders count: "_no-credit" holds no credit text, and "_x" lies under
// "_hidden", whose underscore keeps it from being a category. Under chords the category is the
// subfolder, "pianos", whereas the pack under melody/leads is filed as "melody".
TEST(CreditCommands, SharedCreditsOfBothLocations) {
  Harness h;
  write_text(h.audio() / "chords" / "pianos" / "_felt-set" / "_credit.txt", "DESCRIPTION: soft felt\n");
  write_text(h.audio() / "chords" / "pianos" / "_no-credit" / "readme.txt", "x");
  write_text(h.audio() / "chords" / "_hidden" / "_x" / "_credit.txt", "NAME: hidden\n");
  write_text(h.audio() / "bass" / "_bass-shared" / "_credit.txt", "NAME: Bass Shared\nAUTHOR: B\n");
  write_text(h.audio() / "melody" / "leads" / "_lead-pack" / "_credit.txt", "NAME: Leads\n");
  auto first = h.call("list_shared_credits");
  auto j = first.json();
  ASSERT_EQ(j.size(), 3u) << first.text;
  EXPECT_EQ(j[0]["category"], "pianos");
  EXPECT_EQ(j[0]["name"], "felt set");
  EXPECT_EQ(j[0]["description"], "soft felt");
  EXPECT_EQ(j[1]["category"], "bass");
  EXPECT_EQ(j[1]["author"], "B");
  EXPECT_EQ(j[2]["category"], "melody");
  // Position 1 is right behind the opening bracket, so this pins both the first entry and the
  // order of its keys.
  EXPECT_EQ(first.text.find(R"({"category":"pianos","name":"felt set","description":"soft felt","author":null,)"), 1u);

  // The second location's entry of the same category and name replaces the first, at the end.
  TempDir second;
  // The folder name differs on purpose: entries are matched by their NAME, not by folder.
  write_text(second.path() / "chords" / "pianos" / "_other" / "_credit.txt", "NAME: felt set\nAUTHOR: Z\n");
  h.second = second.path();
  j = h.call("list_shared_credits").json();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2]["name"], "felt set");
  EXPECT_EQ(j[2]["author"], "Z");
}

TEST(CreditCommands, OpenCreditFileAcceptsOnlyCreditTextsUnderTheRoots) {
  Harness h;
  std::vector<std::vector<std::string>> started;
  // Records each command line instead of starting a program, so the test can tell what would have
  // been opened.
  platform::desktop::set_process_launcher([&](const std::vector<std::string>& argv) -> core::Result<void> {
    started.push_back(argv);
    return {};
  });
  write_text(h.audio() / "chords" / "pianos" / "Felt" / "_credit.txt", "NAME: x\n");
  write_text(h.audio() / "chords" / "pianos" / "Felt" / "notes.txt", "x");
  // The upper-case extension must be accepted as well.
  write_text(h.resources() / "licenses" / "amps" / "01_Clean.TXT", "NAME: x\n");
  write_text(h.data() / "licenses" / "amps" / "02_Clean_Vintage.txt", "NAME: x\n");
  TempDir outside;
  write_text(outside.path() / "_credit.txt", "x");

  const fs::path credit = h.audio() / "chords" / "pianos" / "Felt" / "_credit.txt";
  EXPECT_EQ(h.call("open_credit_file", J{{"path", credit.string()}}).text, "null");
  EXPECT_EQ(h.call("open_credit_file", J{{"path", (h.resources() / "licenses/amps/01_Clean.TXT").string()}}).text, "null");
  // Guards the two index accesses that follow.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", credit.string()}));
  EXPECT_EQ(started[1], (std::vector<std::string>{"xdg-open", (h.resources() / "licenses/amps/01_Clean.TXT").string()}));

  // Refused in turn: a credit text outside the roots, one in the writable data root, another file
  // name beside a real credit text, a path whose four ".." climb out of the audio root, a folder
  // and a missing file. Each gets the same message with the path as it was given.
  for (std::string p : {(outside.path() / "_credit.txt").string(),
                        (h.data() / "licenses/amps/02_Clean_Vintage.txt").string(),
                        (h.audio() / "chords" / "pianos" / "Felt" / "notes.txt").string(),
                        (h.audio() / "chords/pianos/Felt/../../../../" / outside.path().filename() / "_credit.txt").string(),
                        (h.audio() / "chords").string(), (h.audio() / "missing.txt").string()}) {
    auto a = h.call("open_credit_file", J{{"path", p}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "not a credit file: " + p);
  }
  EXPECT_EQ(started.size(), 2u);
  // The recorder refers to the local `started`, so it must be removed before that vector goes
  // away.
  platform::desktop::set_process_launcher(nullptr);
}

}  // namespace
}  // namespace velmora::commands

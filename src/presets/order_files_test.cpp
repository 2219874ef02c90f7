/*
 * Checks the order file code against real files in a temporary directory, mostly by comparing
 * whole file texts byte by byte. The first tests cover single lines, the reader and the two
 * writers; a later one runs the library pass over a small tree of instruments and then runs it
 * again to see that nothing is rewritten. The last two cover timbre comparison and timbre records.
 * The library test changes an environment variable of the process and removes it again.
 */
#include "presets/order_files.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

#include <gtest/gtest.h>
#include <unistd.h>

#include "presets/library_order.hpp"
#include "presets/timbre_order.hpp"
#include "sample_loader/loading/loudness_timbre.hpp"

namespace velmora::presets {
namespace {

// Gives each test its own empty directory and deletes it afterwards, so that no order file from
// one test is seen by another.
class OrderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps test processes running side by side apart, the counter the tests within
    // one process.
    dir = fs::temp_directory_path() / ("velmora_order_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids are reused, so a directory left by an aborted run may carry the same name.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Creates parent folders, so tests can write nested paths directly. Binary mode keeps line ends
  // as given, which the CRLF cases need.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so it fails a comparison with any expected text.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir;
};

// ORDER_FILE_HEADER is initialised at compile time, so it already has its value when this string
// is built, although it lives in another source file.
const std::string kHeader = "# " + std::string(ORDER_FILE_HEADER) + "\n";

// Descriptions from a fixed table instead of credits files.
CreditFieldReader descriptions(std::map<std::string, std::string> table) {
  // Captures the table by value, because the returned reader outlives the parameter.
  return [table](const fs::path& folder, std::string_view key) -> std::optional<std::string> {
    if (key != "DESCRIPTION") return std::nullopt;
    // The code under test asks for `folder / name`, so the last path component is the entry name.
    auto it = table.find(folder.filename().string());
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OrderLines, EntryNames) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
  };
  // ".txt" expects an empty name and not nullopt, since it is an entry line with nothing left
  // after its ending is removed. "a.txt.txt" shows that one ending is removed.
  const Case cases[] = {
      {"  Piano.TXT // my note", "Piano"}, {"# a comment", std::nullopt}, {"   ", std::nullopt},
      {"// only a note", std::nullopt},   {".txt", ""},                   {"Strings", "Strings"},
      {"a.txt.txt", "a.txt"},             {"x //", "x"},                  {"\tOrgan \r", "Organ"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_order_line(c.line), c.name) << c.line;
  // Each name fails to read back as itself: "a//b" would come back as "a", "b.TXT" as "b", and
  // "#x" as no entry at all.
  for (const char* bad : {" lead", "#x", "a//b", "b.TXT", "", "a\nb"}) EXPECT_FALSE(is_order_entry_name(bad)) << bad;
  EXPECT_TRUE(is_order_entry_name("Grand Piano"));
}

TEST_F(OrderFiles, ReaderOrdersByTheFileThenByLowercase) {
  // "x" is not among the names asked for and the second "c" is a repeat, so both must be ignored.
  write(dir / "_order.txt", "c\nx\nc\n");
  EXPECT_EQ(read_order_file(dir, "_order.txt", {"b", "A", "c"}), (std::vector<std::string>{"c", "A", "b"}));
  EXPECT_TRUE(read_order_file(dir, "_order.txt", {}).empty());
  // This file does not exist, so the answer is the plain sort, with "A" before "b".
  EXPECT_EQ(read_order_file(dir, "__order.txt", {"b", "A", "c"}), (std::vector<std::string>{"A", "b", "c"}));
  write(dir / "bad" / "_order.txt", "c\n\xff\xfe\n");  // not UTF-8: as if empty
  EXPECT_EQ(read_order_file(dir / "bad", "_order.txt", {"c", "B"}), (std::vector<std::string>{"B", "c"}));
}

TEST(OrderLines, HeaderRefreshAndMerge) {
  // The old header matches by its first sentence although its case and later text differ. The
  // substr removes the line end that kHeader carries and a single line does not.
  EXPECT_EQ(refresh_order_header_line("# user CAN reorder this freely to control menu order. Old text."), kHeader.substr(0, kHeader.size() - 1));
  EXPECT_EQ(refresh_order_header_line("# something else"), "# something else");
  EXPECT_EQ(refresh_order_header_line("Piano"), "Piano");
  // "x" is preferred but not present and must not appear; "b" and "d" keep their own order behind
  // the preferred names.
  EXPECT_EQ(merge_order_entries({"a", "b", "c", "d"}, {"c", "x", "a"}), (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST_F(OrderFiles, CreateWritesHeaderAndDescriptions) {
  // The description has two lines, of which the file may show only the first.
  auto credits = descriptions({{"A", "The A one\nsecond line"}});
  EXPECT_EQ(write_order_file(dir, {"b", "A"}, OrderPreference::none(), credits), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(read(dir / "_order.txt"), kHeader + "\nA\n# The A one\nb\n");
  fs::create_directories(dir / "empty");
  // No entries, so no file may appear.
  EXPECT_TRUE(write_order_file(dir / "empty", {}, OrderPreference::none()).empty());
  EXPECT_FALSE(fs::exists(dir / "empty" / "_order.txt"));
}

TEST_F(OrderFiles, UpdateKeepsTheUsersFileAndRepairsIt) {
  write(dir / "_order.txt",
        "# User can reorder this freely to control menu order. An older header.\r\n"
        "\r\n"
        "Old\r\n"
        "# about old\r\n"
        "  Piano.txt   // the best one\r\n"
        "# piano comment\r\n"
        "\r\n"
        "# loose comment\r\n"
        "Piano\r\n"
        "# dup comment\r\n"
        "Lead");  // no final line end
  auto credits = descriptions({{"Strings", "Lush"}});
  // "Old" is not an entry and leaves with its comment. The first "Piano" loses its ending and note
  // but keeps its comment; the second goes together with "# dup comment". The loose comment stays
  // because a blank line separates it from the entry above. "Strings" is new and comes last with
  // its description.
  EXPECT_EQ(write_order_file(dir, {"Piano", "Strings", "Lead"}, OrderPreference::none(), credits),
            (std::vector<std::string>{"Piano", "Lead", "Strings"}));
  const std::string repaired = kHeader + "\nPiano\n# piano comment\n\n# loose comment\nLead\nStrings\n# Lush\n";
  EXPECT_EQ(read(dir / "_order.txt"), repaired);
  // Unchanged input: the file is not written again.
  fs::last_write_time(dir / "_order.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The time was moved back an hour, so a rewrite shows even where file times are coarse. It is
  // read back because the file system may round the value that was set.
  const auto stamp = fs::last_write_time(dir / "_order.txt");
  write_order_file(dir, {"Piano", "Strings", "Lead"}, OrderPreference::none(), credits);
  EXPECT_EQ(fs::last_write_time(dir / "_order.txt"), stamp);
  EXPECT_EQ(read(dir / "_order.txt"), repaired);
}

TEST_F(OrderFiles, UnwritableNamesNeverGrowTheFile) {
  // One good name and four that an order line cannot carry.
  const std::vector<std::string> entries = {"Good", "#hash", " spaced", "a//b", "x.TXT"};
  auto answer = write_order_file(dir, entries, OrderPreference::none());
  EXPECT_EQ(answer.front(), "Good");
  // The four names are left out of the file but still answered, behind "Good".
  EXPECT_EQ(answer.size(), entries.size());
  const std::string first = read(dir / "_order.txt");
  EXPECT_EQ(first, kHeader + "\nGood\n");
  // A written "#hash" would read back as a comment, count as missing and be added again on each
  // run; repeated calls would reveal that growth.
  for (int i = 0; i < 3; ++i) write_order_file(dir, entries, OrderPreference::none());
  EXPECT_EQ(read(dir / "_order.txt"), first);
}

TEST_F(OrderFiles, PreferredOrderUnlessReorderedOrForced) {
  const auto pref = [](std::vector<std::string> n) { return OrderPreference::unless_reordered(std::move(n)); };
  // New file: the preferred names first, the rest after them sorted.
  write_order_file(dir, {"c", "a", "z"}, pref({"c", "a"}));
  EXPECT_EQ(read(dir / "_order.txt"), kHeader + "\nc\na\nz\n");
  // Entries still follow the preference: a new entry goes to its preferred place.
  EXPECT_EQ(write_order_file(dir, {"c", "a", "z", "b"}, pref({"c", "b", "a"})),
            (std::vector<std::string>{"c", "b", "a", "z"}));
  EXPECT_EQ(read(dir / "_order.txt"), kHeader + "\nc\nb\na\nz\n");
  // The user swapped two: their order stands, the new entry goes to the end.
  write(dir / "_order.txt", kHeader + "\na\nc\nb\nz\n");
  // The file has a, c, b where the preference has c, b, a. "d" is preferred first, yet it goes to
  // the end because the file's order is kept.
  EXPECT_EQ(write_order_file(dir, {"c", "a", "z", "b", "d"}, pref({"d", "c", "b", "a"})),
            (std::vector<std::string>{"a", "c", "b", "z", "d"}));
  // Forced: the preference wins, and blocks that ended with a blank line get one line between.
  write(dir / "_order.txt", kHeader + "\na\n# about a\n\nc\nb\n");
  // Only the block of "a" ended with a blank line, yet both gaps between entries get one. The
  // comment under "a" moves with it.
  write_order_file(dir, {"a", "b", "c"}, OrderPreference::forced({"b", "c", "a"}));
  EXPECT_EQ(read(dir / "_order.txt"), kHeader + "\nb\n\nc\n\na\n# about a\n");
}

TEST_F(OrderFiles, CategoryListsPlaceTheBuiltInEntry) {
  const auto& builtins = builtin_menu_entries();
  const std::string builtin_line = "synth_custom // built in synth engine presets, not sample based";
  // By the alphabet the built-in entry would stand between "synth" and "synth_pads"; it must come
  // after both.
  write_category_order_file(dir / "a.txt", {"synth_pads", "guitars", "synth", "pianos"}, builtins);
  EXPECT_EQ(read(dir / "a.txt"), kHeader + "\nguitars\npianos\nsynth\nsynth_pads\n" + builtin_line + "\n");
  // Without a "synth…" category the built-in entry goes to the end.
  write_category_order_file(dir / "b.txt", {"pianos", "guitars"}, builtins);
  EXPECT_EQ(read(dir / "b.txt"), kHeader + "\nguitars\npianos\n" + builtin_line + "\n");
  // The user's place and note stay.
  write(dir / "c.txt", "  synth_custom // mine  \nguitars\nsynth\n");
  // The line loses its outer white space and nothing else, and an existing file without a header
  // does not get one.
  write_category_order_file(dir / "c.txt", {"guitars", "synth"}, builtins);
  EXPECT_EQ(read(dir / "c.txt"), "synth_custom // mine\nguitars\nsynth\n");
  // Missing: inserted before the entry that follows the last "synth…" one.
  // A category gone from the disk leaves with the comments under it.
  write(dir / "d.txt", "synthwave\n# wave comment\n\ngone\n# gone note\nzither\n");
  // "synthwave" counts as a "synth…" entry by its prefix. The new line goes right before "zither",
  // below the comment and the blank line that follow "synthwave".
  write_category_order_file(dir / "d.txt", {"synthwave", "zither"}, builtins);
  EXPECT_EQ(read(dir / "d.txt"), "synthwave\n# wave comment\n\n" + builtin_line + "\nzither\n");
}

TEST_F(OrderFiles, LibraryPassWritesEveryListOnceAndThenNothing) {
  // Writes the instrument.json that makes a folder an instrument here, with a timbre block when
  // one is given.
  auto sidecar = [&](const fs::path& rel, std::string timbre = "") {
    write(dir / rel / "instrument.json", timbre.empty() ? "{}" : "{\"timbre\": " + timbre + "}");
  };
  const auto block = [](double b, double p) {
    return "{\"version\": 2, \"brightness\": " + std::to_string(b) + ", \"pluckiness\": " + std::to_string(p) +
           ", \"samples\": 4}";
  };
  sidecar("chords/guitars/Nylon");
  // The instrument lies one level deeper, so the choir list is expected to name "Foo" and not "S".
  sidecar("chords/choir/Foo/S");
  sidecar("chords/synth/Bright", block(70, 0.2));
  sidecar("chords/synth/Dark", block(10, 0.1));
  sidecar("chords/synth/Plucky", block(10, 0.9));
  sidecar("bass/electric/Fender");
  // Two folders without instruments: the bass list below still names "empty", while the chords
  // list leaves out "no_instruments".
  fs::create_directories(dir / "bass" / "empty");
  fs::create_directories(dir / "chords" / "no_instruments");

  sync_audio_order_files(dir);
  EXPECT_EQ(read(dir / "chords/_order.txt"),
            kHeader + "\nchoir\nguitars\nsynth\nsynth_custom // built in synth engine presets, not sample based\n");
  EXPECT_EQ(read(dir / "chords/choir/_order.txt"), kHeader + "\nFoo\n");
  // Plucky and Dark share the brightness 10, so the higher pluckiness, 0.9 against 0.1, comes
  // first. Bright, at 70, is in a higher band and comes last, though the alphabet would put it
  // first.
  EXPECT_EQ(read(dir / "chords/synth/_order.txt"), kHeader + "\nPlucky\nDark\nBright\n");
  EXPECT_EQ(read(dir / "bass/_order.txt"), kHeader + "\nelectric\nempty\n");
  EXPECT_EQ(read(dir / "bass/electric/_order.txt"), kHeader + "\nFender\n");
  EXPECT_FALSE(fs::exists(dir / "bass/empty/_order.txt"));

  std::vector<std::pair<fs::path, fs::file_time_type>> stamps;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() != "_order.txt") continue;
    // Moves every order file an hour back, so that a rewrite by the second pass changes its time.
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    stamps.emplace_back(e.path(), fs::last_write_time(e.path()));
  }
  sync_audio_order_files(dir);
  for (const auto& [p, t] : stamps) EXPECT_EQ(fs::last_write_time(p), t) << p;

  // The user reorders the synth list: kept unless the order is forced.
  write(dir / "chords/synth/_order.txt", kHeader + "\nBright\nDark\nPlucky\n");
  ::unsetenv("VELMORA_TIMBRE_FORCE_ORDER");
  // The variable is removed beforehand, so that a value from the surrounding environment cannot
  // force the order here.
  sync_audio_order_files(dir);
  EXPECT_EQ(read(dir / "chords/synth/_order.txt"), kHeader + "\nBright\nDark\nPlucky\n");
  ::setenv("VELMORA_TIMBRE_FORCE_ORDER", "", 1);
  sync_audio_order_files(dir);
  ::unsetenv("VELMORA_TIMBRE_FORCE_ORDER");
  // With the variable set, the timbre order replaces the user's.
  EXPECT_EQ(read(dir / "chords/synth/_order.txt"), kHeader + "\nPlucky\nDark\nBright\n");
}

TEST(TimbreOrder, BandsComparisonAndWorkers) {
  // A limit belongs to the band above it: 29.99 is in band 0 and 30 in band 1.
  const std::pair<float, int> bands[] = {{29.99f, 0}, {30, 1}, {42.99f, 1}, {43, 2}, {62.99f, 2}, {63, 3}};
  for (auto [b, band] : bands) EXPECT_EQ(timbre_band(b), band) << b;
  TimbreMap m = {{"low", {10, 0.1f}}, {"high", {70, 0.9f}}, {"pluck", {35, 0.9f}},
                 {"soft", {35, 0.3f}}, {"alpha", {35, 0.5f}}, {"Beta", {35, 0.5f}}};
  // The lower band comes first, although "high" has the higher pluckiness.
  EXPECT_TRUE(timbre_order_less(m, "low", "high"));
  // Both have brightness 35, so the pluckier one comes first.
  EXPECT_TRUE(timbre_order_less(m, "pluck", "soft"));
  // Equal values leave the decision to the name. Compared by bytes "Beta" would come first, so
  // this also shows that case is ignored.
  EXPECT_TRUE(timbre_order_less(m, "alpha", "Beta"));
  EXPECT_FALSE(timbre_order_less(m, "Beta", "alpha"));
  // Each row holds processors, pending items and the expected workers. The results fit half the
  // processors, at least one, but no more than the pending items: 16 and 3 give 3, 4 and 10 give
  // 2, 8 and 0 give 0.
  const std::tuple<unsigned, std::size_t, unsigned> workers[] = {{16, 3, 3}, {4, 10, 2}, {2, 5, 1}, {1, 5, 1}, {0, 5, 1}, {8, 0, 0}};
  for (auto [procs, pending, want] : workers) EXPECT_EQ(timbre_worker_count(procs, pending), want);
}

TEST_F(OrderFiles, TimbreBlocksThatAreUnusableOrStale) {
  write(dir / "a/instrument.json", R"({"timbre": {"version": 2, "brightness": 50, "pluckiness": 1, "samples": 0}})");
  write(dir / "b/instrument.json", R"({"timbre": {"version": 2.0, "brightness": 50, "pluckiness": 1, "samples": 3}})");
  write(dir / "c/instrument.json", "not json");
  // No usable record is read from "a", yet the next check expects no new measurement: the two
  // questions are answered separately.
  EXPECT_FALSE(read_timbre_record(dir / "a"));
  EXPECT_FALSE(sample_loader::loading::timbre_needs_measuring(dir / "a"));  // version 2: never measured again
  EXPECT_TRUE(sample_loader::loading::timbre_needs_measuring(dir / "b"));   // 2.0 is not the integer 2
  EXPECT_FALSE(sample_loader::loading::timbre_needs_measuring(dir / "c"));  // broken: never measured
  // A folder that does not exist gives nothing to measure.
  EXPECT_FALSE(sample_loader::loading::timbre_needs_measuring(dir / "missing"));
}

}  // namespace
}  // namespace velmora::presets

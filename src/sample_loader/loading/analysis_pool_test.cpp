/*
 * Tests the analysis pool without the real tools: small shell scripts take the place of the
 * release and loop finders and append their arguments to a log, which shows what ran, on which
 * folder and in what order. Tests build their folders in a TempDir, fill or serve an
 * AnalysisQueue, and then compare queue items, tool calls, remaining trigger files and program log
 * lines. The captured program log carries over between steps, so tests that count its lines empty
 * it with capture().take() first. The last tests exercise the child-process runner and the tool
 * lookup directly.
 */
#include "sample_loader/loading/analysis_pool.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "sample_loader/loading/child_process.hpp"
#include "sample_loader/loading/loading_test_support.hpp"
#include "vfs/test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

/// A fake tool: appends its arguments (one line) to `log` and exits with `code`.
fs::path fake_tool(const fs::path& dir, const std::string& name, const fs::path& log, int code,
                   const std::string& stderr_text = "") {
  const fs::path p = dir / name;
  // Appending lets several tools share one log in call order, one line per run with the arguments
  // joined by spaces. stderr_text serves as the printf format, so escapes such as \033 and \n in
  // it reach the error stream as real bytes.
  write_text(p, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nprintf '{}' >&2\nexit {}\n", log.string(), stderr_text, code));
  ::chmod(p.c_str(), 0755);
  return p;
}

// A log that was never created reads as an empty list, so comparing lines also works when no tool
// ran.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(AnalysisQueueOrder, KindsThenSequence) {
  AnalysisQueue q;
  // The kind outranks the order of arrival: /c is pushed first but comes out last, because release
  // items wait for loudness and timbre. Within one kind the earlier push wins, so /b precedes /e
  // and /a precedes /d.
  q.push("/c", AnalysisKind::ReleaseAndDidod);
  q.push("/a", AnalysisKind::Timbre);
  q.push("/b", AnalysisKind::Loudness);
  q.push("/d", AnalysisKind::Timbre);
  q.push("/e", AnalysisKind::Loudness);
  std::vector<std::string> order;
  while (auto i = q.take()) order.push_back(i->folder.string());
  EXPECT_EQ(order, (std::vector<std::string>{"/b", "/e", "/a", "/d", "/c"}));
  // Two processors leave 0 after the subtraction and are raised to 1. With one processor an
  // unsigned 1 - 2 would wrap to a huge count, so that case is checked too.
  EXPECT_EQ(analysis_worker_count(2), 1u);
  EXPECT_EQ(analysis_worker_count(16), 14u);
  EXPECT_EQ(analysis_worker_count(1), 1u);
}

TEST(AnalysisTriggers, NamesAndWalks) {
  TempDir dir;
  const fs::path inst = dir.path() / "lib" / "Keys" / "EP";
  write_text(inst / "instrument.json", "{}");
  // Spaces, hyphens and case are dropped before matching, so this counts as extenddidod.json and
  // Add-Loops.JSON as addloops.json. extend.txt must not count, which is why one extend trigger is
  // expected rather than two.
  write_text(inst / "Extend Didod.json", "");
  write_text(inst / "extend.txt", "");
  write_text(inst / "Add-Loops.JSON", "");
  EXPECT_EQ(list_extend_triggers(inst).size(), 1u);
  EXPECT_EQ(list_add_didod_triggers(inst).size(), 1u);
  EXPECT_EQ(normalize_trigger_name("Add Didod_x-y.JSON"), "adddidodxy.json");
  // A link to a triggered folder is not walked.
  const fs::path other = dir.path() / "outside" / "Lead";
  write_text(other / "instrument.json", "{}");
  write_text(other / "addloops.json", "");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "lib" / "linked");
  std::vector<fs::path> found;
  walk_analysis_triggers(dir.path() / "lib", found);
  // The linked Lead folder has both an instrument.json and a trigger, so only the refusal to
  // follow directory links keeps it out of the result.
  EXPECT_EQ(found, (std::vector<fs::path>{inst}));
  // A sample-map folder ignores its triggers.
  write_text(inst / "filemap.json", "{}");
  capture().take();
  EXPECT_FALSE(find_extend_triggers(inst));
  EXPECT_EQ(lines_with(capture().take(), "EXTERNAL (filemap) folder — ignored and kept in place").size(), 1u);
}

TEST(AnalysisTriggers, NeedsAndQueueFilling) {
  TempDir dir;
  const fs::path a = dir.path() / "A", b = dir.path() / "B", c = dir.path() / "C";
  // A gain of 0 without gainAnalyzed counts as not yet measured, and an empty samples.json has no
  // release data, so A needs both. B is done through its non-zero gain and its release_point. C is
  // done through the gainAnalyzed flag, and its skip_folder entry, given as the string "yes",
  // rules out release analysis.
  write_text(a / "instrument.json", R"({"behavior": {"gain": 0}})");
  write_text(a / "samples.json", "{}");
  write_text(b / "instrument.json", R"({"behavior": {"gain": -3}, "timbre": {"version": 2}})");
  write_text(b / "samples.json", R"({"060_C4": {"release_point": 100}})");
  write_text(c / "instrument.json", R"({"behavior": {"gainAnalyzed": true}, "timbre": {"version": 2}})");
  write_text(c / "samples.json", R"({"skip_folder": "yes"})");
  EXPECT_EQ(folder_analysis_needs(a), std::make_pair(true, true));
  EXPECT_EQ(folder_analysis_needs(b), std::make_pair(false, false));
  EXPECT_EQ(folder_analysis_needs(c), std::make_pair(false, false));
  AnalysisQueue q;
  q.library_root = dir.path();
  fill_analysis_queue(q, {a, b, c});
  std::vector<std::pair<std::string, AnalysisKind>> items;
  while (auto i = q.take()) items.emplace_back(i->folder.filename().string(), i->kind);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, AnalysisKind>>{
                       {"A", AnalysisKind::Loudness}, {"A", AnalysisKind::Timbre}, {"A", AnalysisKind::ReleaseAndDidod}}));
  // A triggered folder elsewhere under the root: the start-up and second-location fills add it
  // from the walk; the second location adds no timbre; an installation neither walks nor measures
  // timbre.
  const fs::path d = dir.path() / "Sub" / "D";
  // D already has a gain, a timbre version and a release point, and it is not in the list handed
  // to the fill. Its trigger, found by walking library_root, is therefore the only thing that can
  // queue it.
  write_text(d / "instrument.json", R"({"behavior": {"gain": -3}, "timbre": {"version": 2}})");
  write_text(d / "samples.json", R"({"060_C4": {"release_point": 100}})");
  write_text(d / "addloops.json", "");
  // Emptying the queue after each fill keeps the three cases independent; items still waiting
  // would make the next fill drop its duplicates.
  auto drain = [&](AnalysisFill fill) {
    fill_analysis_queue(q, {a}, fill);
    std::vector<std::pair<std::string, AnalysisKind>> got;
    while (auto i = q.take()) got.emplace_back(i->folder.filename().string(), i->kind);
    return got;
  };
  using Items = std::vector<std::pair<std::string, AnalysisKind>>;
  EXPECT_EQ(drain(AnalysisFill::StartUp), (Items{{"A", AnalysisKind::Loudness},
                                                 {"A", AnalysisKind::Timbre},
                                                 {"A", AnalysisKind::ReleaseAndDidod},
                                                 {"D", AnalysisKind::ReleaseAndDidod}}));
  EXPECT_EQ(drain(AnalysisFill::SecondLocation), (Items{{"A", AnalysisKind::Loudness},
                                                        {"A", AnalysisKind::ReleaseAndDidod},
                                                        {"D", AnalysisKind::ReleaseAndDidod}}));
  EXPECT_EQ(drain(AnalysisFill::Installation),
            (Items{{"A", AnalysisKind::Loudness}, {"A", AnalysisKind::ReleaseAndDidod}}));
}

TEST(AnalysisTools, TriggeredInstrumentFolderIsServedOnce) {
  // An instrument folder with a trigger is both an instrument folder of the fill and a find of
  // the trigger walk: it is queued, and its tools run, once.
  TempDir dir;
  const fs::path tools = dir.path() / "bin", log = dir.path() / "calls.txt";
  const fs::path lead = dir.path() / "lib" / "Lead";
  write_text(lead / "instrument.json", R"({"behavior": {"gain": -3}, "timbre": {"version": 2}})");
  write_text(lead / "addloops.json", "");
  write_wav(lead / "060_C4.wav", 100);
  auto q = std::make_shared<AnalysisQueue>();
  q->library_root = dir.path() / "lib";
  q->release_finder = fake_tool(tools, "tailprobe", log, 0);
  q->loop_finder = fake_tool(tools, "cyclescout", log, 0);
  // The same folder arrives three ways: as lead, as the spelling with "." in it, and from the
  // trigger walk. The duplicate check has to treat these as one path, leaving a single item.
  fill_analysis_queue(*q, {lead, dir.path() / "lib" / "." / "Lead"}, AnalysisFill::StartUp);
  EXPECT_EQ(q->size(), 1u);
  capture().take();
  // Two workers compete for the one item, so a second serving would show up as extra lines in the
  // tool log.
  std::thread w1(analysis_worker, q), w2(analysis_worker, q);
  w1.join();
  w2.join();
  // Both tools write to the same log, so this also fixes their order: the release finder first,
  // then the loop finder with --force.
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{"--user-folder " + lead.string(),
                                                       "--user-folder " + lead.string() + " --force"}));
  const auto logged = capture().take();
  EXPECT_EQ(lines_with(logged, "[loops] consumed trigger").size(), 1u);
  EXPECT_TRUE(lines_with(logged, "could not consume trigger").empty());
  EXPECT_TRUE(list_add_didod_triggers(lead).empty());
  // Once taken, the folder may be queued again (a later fill sees new work).
  EXPECT_TRUE(q->push(lead, AnalysisKind::ReleaseAndDidod));
  // Only a waiting item of the same kind blocks a push: the release item just added does, while
  // the loudness item below is accepted for the same folder.
  EXPECT_FALSE(q->push(lead, AnalysisKind::ReleaseAndDidod));
  EXPECT_TRUE(q->push(lead, AnalysisKind::Loudness));
}

TEST(AnalysisTools, ReleaseFinderAndExtendTriggerWithFakeTools) {
  TempDir dir;
  const fs::path tools = dir.path() / "bin", log = dir.path() / "calls.txt";
  const fs::path g = dir.path() / "lib" / "Guitar";
  write_text(g / "instrument.json", R"({"behavior": {}})");
  write_text(g / "samples.json", "{}");
  // The keepPoints setting inside the trigger file is what turns into the --keep-points argument.
  // With both triggers present, the loop finder runs just once per sample folder, in extend mode,
  // and both files are consumed.
  write_text(g / "extend.json", R"({"keepPoints": true})");
  write_text(g / "add_didod.json", "");
  for (const char* sub : {"2", "10"}) write_wav(g / sub / "060_C4.wav", 100);
  write_text(g / "10" / "instrument.json", R"({"behavior": {"extendDidod": false}})");
  fs::create_directories(g / "x");
  write_wav(g / "x" / "060_C4.wav", 100);  // articulation folders are left out
  AnalysisQueue q;
  q.release_finder = fake_tool(tools, "tailprobe", log, 0);
  q.loop_finder = fake_tool(tools, "cyclescout", log, 0);
  serve_release_and_didod(q, g);
  // Folder 2 comes before 10 because digit names sort by value; as text, 10 would come first. The
  // Guitar folder holds no samples directly and gets no loop finder call of its own.
  EXPECT_EQ(read_lines(log),
            (std::vector<std::string>{
                "--user-folder " + g.string(),
                "--user-folder " + (g / "2").string() + " --force --extend --keep-points",
                "--user-folder " + (g / "10").string() + " --force --extend --keep-points",
            }));
  EXPECT_TRUE(list_extend_triggers(g).empty());
  EXPECT_TRUE(list_add_didod_triggers(g).empty());
  std::ifstream in(g / "10" / "instrument.json");
  // An existing false is overwritten in the subfolder, and the key is added to the top
  // instrument.json, which had none.
  EXPECT_EQ(nlohmann::json::parse(in)["behavior"]["extendDidod"], true);
  std::ifstream top(g / "instrument.json");
  EXPECT_EQ(nlohmann::json::parse(top)["behavior"]["extendDidod"], true);
}

TEST(AnalysisTools, PackedFolderKeepsItsTriggerAndGetsNoLooseSamplesJson) {
  // The pack's samples.json has loop points but no release data: a loose samples.json written by
  // the release finder would hide it.
  TempDir dir;
  const fs::path log = dir.path() / "calls.txt";
  const fs::path f = dir.path() / "lib" / "Packed";
  write_text(f / "instrument.json", R"({"behavior": {}})");
  write_text(f / "extend.json", "");
  write_text(f / "Packed.velmora", vfs::testing_support::build_pack({{"060_C4.wav", "RIFF"},
                                                                     {"samples.json", R"({"060_C4": {"loop_start": 1, "loop_end": 9}})"}}));
  AnalysisQueue q;
  q.release_finder = fake_tool(dir.path(), "tailprobe", log, 0);
  q.loop_finder = fake_tool(dir.path(), "cyclescout", log, 0);
  capture().take();
  serve_release_and_didod(q, f);
  EXPECT_EQ(lines_with(capture().take(), "trigger in PACKED folder").size(), 1u);
  // The first run of either fake tool would create the log, so its absence shows that neither was
  // started.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(f / "samples.json"));
  EXPECT_EQ(list_extend_triggers(f).size(), 1u);
}

TEST(AnalysisTools, FailingLoopFinderKeepsTriggerAndEscapesItsError) {
  TempDir dir;
  const fs::path log = dir.path() / "calls.txt";
  const fs::path f = dir.path() / "Pad";
  write_text(f / "instrument.json", R"({"behavior": {}})");
  write_text(f / "samples.json", R"({"060_C4": {"end_trim": 5}})");
  write_text(f / "addloops.json", "");
  write_wav(f / "060_C4.wav", 100);
  AnalysisQueue q;
  q.loop_finder = fake_tool(dir.path(), "cyclescout", log, 3, "\\033[31mbad\\n");
  capture().take();
  serve_release_and_didod(q, f);
  const auto lines = capture().take();
  // The script sends a real escape byte (octal 033, hex 1b) and a line feed; the log must show
  // them as visible text, so tool output can neither colour the terminal nor break the line.
  EXPECT_EQ(lines_with(lines, "[user-inst] cyclescout failed for \"" + f.string() + "\" (exit 3): \\x1b[31mbad\\n").size(), 1u);
  EXPECT_EQ(lines_with(lines, "add_didod trigger kept for retry").size(), 1u);
  EXPECT_EQ(list_add_didod_triggers(f).size(), 1u);
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{"--user-folder " + f.string() + " --force"}));
  // Without the tool the trigger stays too.
  AnalysisQueue none;
  // A default queue has no tool paths, so nothing can run and the trigger must survive for a later
  // attempt.
  serve_release_and_didod(none, f);
  EXPECT_EQ(lines_with(capture().take(), "but the cyclescout binary is missing").size(), 1u);
}

TEST(AnalysisTools, ChildOutputIsDrainedAndCapped) {
  TempDir dir;
  const fs::path chatty = dir.path() / "chatty";
  // Both amounts exceed the usual 64 KiB pipe buffer, so the script could not finish if the parent
  // waited for its exit before reading. What goes beyond the cap is read and dropped.
  write_text(chatty, "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' 'a'\nhead -c 300000 /dev/zero >&2\nexit 0\n");
  ::chmod(chatty.c_str(), 0755);
  auto r = run_child(chatty, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), kChildOutputCap);
  EXPECT_EQ(r->err.size(), kChildOutputCap);
  EXPECT_FALSE(run_child(dir.path() / "missing", {}).has_value());
  // Arguments reach the program as they are, never through a shell.
  const fs::path echo = dir.path() / "echo";
  write_text(echo, "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  ::chmod(echo.c_str(), 0755);
  // A shell would split the first argument, run the second as a command and end the command at the
  // semicolon of the third. The | after each argument shows where it ended.
  auto e = run_child(echo, {"a b", "$(touch x)", ";rm"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->out, "a b|$(touch x)|;rm|");
  EXPECT_EQ(escape_control_chars("ok\tline\r\n\x01"), "ok\tline\\r\\n\\x01");
}

TEST(AnalysisTools, FindsToolsNextToTheExecutable) {
  TempDir dir;
  // The release and debug folders that a debug build also searches do not exist beside bin, so the
  // result is the same in either kind of build.
  const fs::path bin = dir.path() / "build" / "bin";
  fake_tool(bin, "tailprobe", dir.path() / "log", 0);
  fs::create_directories(bin / "cyclescout");  // a directory is no tool
  EXPECT_EQ(find_sidecar_tool("tailprobe", bin), bin / "tailprobe");
  EXPECT_FALSE(find_sidecar_tool("cyclescout", bin).has_value());
}

}  // namespace
}  // namespace velmora::sample_loader::loading

#include "core/deferred_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "core/files.hpp"
#include "core/shutdown.hpp"
#include "core/test_lock_holder.hpp"

namespace velmora::core {
namespace {
namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;
using std::chrono::milliseconds;

// A test sort of write: its edit is a list of lines appended to the file under the folder's
// lock; a later edit folds in by joining the lists. Every wait it was given is recorded.
std::vector<milliseconds>& waits_given() {
  static std::vector<milliseconds> waits;
  return waits;
}

const WriteKind& append_kind() {
  static const WriteKind& kind = register_write_kind(WriteKind{
      "test append", "velmora::core::files",
      [](const fs::path& file, const Ordered& edit, milliseconds wait) -> std::optional<Result<void>> {
        waits_given().push_back(wait);
        auto lock = FolderLock::acquire_within(file.parent_path(), wait);
        if (!lock) return Result<void>(err(lock.error()));
        if (!*lock) return std::nullopt;
        if (!edit.is_array()) return Result<void>(err("not a list"));
        std::string text = read_file_capped(file, 1 << 20).value_or("");
        for (const auto& line : edit) text += line.get<std::string>() + "\n";
        return write_file_atomically(file, text);
      },
      [](const fs::path&, Ordered& kept, const Ordered& later) {
        for (const auto& line : later) kept.push_back(line);
      }});
  return kind;
}

class DeferredWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora_deferred_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    waits_given().clear();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) { return read_file_capped(p, 1 << 20).value_or("<none>"); }
  std::string busy() const {
    return folder_busy_text(dir_ / "data") + "; the change is kept and written as soon as it is free";
  }
  fs::path dir_;
};

// Only the first write into a held folder waits for it; later ones join the kept writes at once,
// one edit per file, and are done in order once the folder is free.
TEST_F(DeferredWritesTest, HeldFolderIsWaitedForOnceAndKeepsOneEditPerFile) {
  const fs::path a = dir_ / "data/a.txt", b = dir_ / "data/b.txt";
  DeferredWrites writes(milliseconds(0));  // no helper: the test retries itself
  {
    testing::FolderLockHolder holder(dir_ / "data");
    ASSERT_TRUE(holder.held());
    for (const auto& [file, line] : std::vector<std::pair<fs::path, const char*>>{
             {a, "a1"}, {a, "a2"}, {b, "b1"}, {a, "a3"}, {b, "b2"}}) {
      auto r = writes.run(append_kind(), file, Ordered::array({line}), milliseconds(20));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), busy());
    }
    // The first write waited its bound; every later one tried the kept writes without waiting.
    ASSERT_EQ(waits_given().size(), 5u);
    EXPECT_EQ(waits_given().front(), milliseconds(20));
    for (std::size_t i = 1; i < waits_given().size(); ++i) EXPECT_EQ(waits_given()[i], milliseconds(0)) << i;
    EXPECT_EQ(writes.kept(), 2u);
    EXPECT_EQ(writes.retry(), 2u);
  }
  EXPECT_EQ(writes.retry(), 0u);
  EXPECT_EQ(read(a), "a1\na2\na3\n");
  EXPECT_EQ(read(b), "b1\nb2\n");
  // Free and nothing kept: a write is done at once and answers its own outcome.
  EXPECT_TRUE(writes.run(append_kind(), a, Ordered::array({"a4"}), milliseconds(20)));
  EXPECT_EQ(read(a), "a1\na2\na3\na4\n");
}

// The program ends while the folder is still held: the kept write is kept beside its file (an
// earlier run's kept write of the file comes first), and the next start does it once the folder
// is free; a start that still finds the folder held keeps it until then.
TEST_F(DeferredWritesTest, WritesKeptAtExitAreDoneAtTheNextStart) {
  const fs::path a = dir_ / "data/a.txt", index = dir_ / "kept_writes.txt";
  ASSERT_TRUE(write_file_atomically(a, "old\n"));
  {
    testing::FolderLockHolder holder(dir_ / "data");
    ASSERT_TRUE(holder.held());
    for (const char* line : {"first", "second"}) {  // two runs of the program, one after the other
      DeferredWrites run(milliseconds(0));
      run.set_index_file(index);
      EXPECT_FALSE(run.run(append_kind(), a, Ordered::array({line}), milliseconds(5)));
      EXPECT_EQ(run.finish(milliseconds(5)), 1u);
      EXPECT_EQ(run.kept(), 0u);
    }
    EXPECT_EQ(read(a), "old\n");
    const std::string kept = R"({
  "kind": "test append",
  "edit": [
    "first",
    "second"
  ]
}
)";
    EXPECT_EQ(read(kept_file_of(a)), kept);
    EXPECT_EQ(read(index), a.string() + "\n");

    DeferredWrites start(milliseconds(0));
    start.set_index_file(index);
    EXPECT_EQ(start.resume(milliseconds(5)), 0u);
    EXPECT_EQ(start.kept(), 1u);
    EXPECT_TRUE(fs::exists(kept_file_of(a)));
    // Still held at this start's end too: kept again, not twice.
    EXPECT_EQ(start.finish(milliseconds(5)), 1u);
    EXPECT_EQ(read(kept_file_of(a)), kept);
  }
  DeferredWrites start(milliseconds(0));
  start.set_index_file(index);
  EXPECT_EQ(start.resume(milliseconds(5)), 1u);
  EXPECT_EQ(start.kept(), 0u);
  EXPECT_EQ(read(a), "old\nfirst\nsecond\n");
  EXPECT_FALSE(fs::exists(kept_file_of(a)));
  EXPECT_FALSE(fs::exists(index));
}

// The program's own exit: stopping its helpers ends the queue's helper, which waits its bound for
// the held folder and then keeps the write beside its file. Run in a child process of its own,
// since stopping is one-way for a process.
TEST_F(DeferredWritesTest, StoppingTheHelpersKeepsWhatIsStillHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path a = dir_ / "data/a.txt", index = dir_ / "kept_writes.txt";
  testing::FolderLockHolder holder(dir_ / "data");
  ASSERT_TRUE(holder.held());
  const auto exit_and_keep = [&] {
    static DeferredWrites* writes = new DeferredWrites(std::chrono::hours(1));  // the helper never retries by itself
    writes->set_index_file(index);
    const bool busy = !writes->run(append_kind(), a, Ordered::array({"line"}), milliseconds(5));
    const bool joined = shutdown::stop_and_join(std::chrono::seconds(30)) == 0;
    const bool kept = fs::exists(kept_file_of(a)) && !fs::exists(a) && read(index) == a.string() + "\n";
    fs::remove_all(dir_);
    std::_Exit(busy && joined && kept && writes->kept() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(exit_and_keep(), ::testing::ExitedWithCode(0), "");
}

// Kept files that cannot be used: one that is not a kept write is left out (and removed), one of
// an unknown sort is left for a program that knows it; a listed file without a kept file is skipped.
TEST_F(DeferredWritesTest, UnusableKeptFilesAreLeftOut) {
  const fs::path bad = dir_ / "data/bad.txt", other = dir_ / "data/other.txt", gone = dir_ / "data/gone.txt";
  const fs::path index = dir_ / "kept_writes.txt";
  ASSERT_TRUE(write_file_atomically(kept_file_of(bad), "{\"edit\": []}"));
  ASSERT_TRUE(write_file_atomically(kept_file_of(other), "{\"kind\": \"no such sort\", \"edit\": []}"));
  ASSERT_TRUE(write_file_atomically(index, bad.string() + "\n" + other.string() + "\n" + gone.string() +
                                               "\nrelative/path\n"));
  DeferredWrites start(milliseconds(0));
  start.set_index_file(index);
  EXPECT_EQ(start.resume(milliseconds(5)), 0u);
  EXPECT_EQ(start.kept(), 0u);
  EXPECT_FALSE(fs::exists(kept_file_of(bad)));
  EXPECT_TRUE(fs::exists(kept_file_of(other)));
  EXPECT_EQ(read(index), other.string() + "\n");
}

}  // namespace
}  // namespace velmora::core

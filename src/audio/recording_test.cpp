/*
 * Runs whole takes against real files: a test starts a take, plays the audio callback's part by
 * sending frames through the tap, commits or recovers the take, and then reads the resulting bytes
 * back. The fixture gives each test its own folder, tap channel and recording state. The sending
 * end has to be dropped before a commit, since that is what lets the stem writer finish, and the
 * tests hold the state's mutex while they touch the session. Crash and second-program cases use
 * forked children that report over pipes, so their order does not depend on timing.
 */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/recording_recovery.hpp"
#include "audio/take_session.hpp"
#include "audio/take_wav.hpp"

namespace velmora::audio {
namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Assembled byte by byte as little-endian, and through unsigned char so that bytes from 0x80 up
  // are not sign-extended into the higher ones.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}
std::int32_t sample_at(const std::string& b, std::size_t frame, int ch) {
  // A frame is two 3-byte samples after the 44-byte header, so frame 5, channel 1 starts at 44 +
  // 30 + 3 = 77.
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + 44 + frame * 6 + ch * 3);
  std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  // Bit 23 is the sign: 0xC00000 minus 0x1000000 gives -4194304, the 24-bit form of -0.5.
  return (v & 0x800000) ? v - 0x1000000 : v;
}

// Frames as `sox` reads them; -1 when sox is not installed.
long sox_samples(const fs::path& p) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) return -1;
  std::string cmd = "sox --i -s '" + p.string() + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  long n = -2;
  // A sox that runs but cannot read the file gives -2. Callers skip the comparison only for -1, so
  // an unreadable file still fails the test.
  if (std::fscanf(f, "%ld", &n) != 1) n = -2;
  ::pclose(f);
  return n;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one process.
    dir = fs::temp_directory_path() / ("velmora_rec_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ctx.voices = &voices;
    ctx.tap = make_tap_channel();
    ctx.output_rate = [] { return 48000u; };
    ctx.recordings_dir = [this] { return dir; };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Plays the audio callback's part: takes the master sender off the tap channel and sends
  // `frames` frames of `value`; the sender is dropped at the end, as a cleared tap does.
  void play(std::size_t frames, float value) {
    // The queue is drained and the last sender kept. It is local, so returning from here closes
    // the sending end, and a second call needs a new take to have put another sender on the tap.
    std::optional<StemSender> master;
    TapMessage m;
    while (ctx.tap->queue.try_pop(m)) master = std::move(m);
    ASSERT_TRUE(master && master->valid());
    for (std::size_t i = 0; i < frames; ++i) master->send_frame(value, -value);
  }

  fs::path dir;
  SimpleVoiceLink voices;
  RecordingContext ctx;
  RecordingState state;
};

// The expected 11 frames are 5 from the gap message, 3 sent and 3 still pending when the sender
// goes away. In the file these are frames 0 to 4, 5 to 7 and 8 to 10.
TEST_F(Recording, WriterFileLayoutGapsAndSampleConversion) {
  auto [sender, receiver] = make_stem_channel(64);
  // This flag stays false throughout, so the writers here end because their sender is gone and not
  // because they were told to stop.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const fs::path wav = dir / "master.wav";
  auto writer = start_stem_writer("master", wav, std::move(receiver), stop, 48000);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(sender.try_send({StemMessage::Kind::Gap, 0, 0, 5}) == StemSend::Ok);
  sender.send_frame(0.5f, -0.5f);
  sender.send_frame(1.5f, -1.5f);
  sender.send_frame(NAN, 0.001f);
  // Stands for three frames that the channel could not take; the writer owes them as silence at
  // the end, which keeps the file's length true to the time played.
  sender.channel()->pending.store(3);
  sender = StemSender();  // last sending end gone: the writer finishes
  auto r = writer->join();
  ASSERT_EQ(r.kind, StemWriterResult::Kind::Done) << r.error;
  EXPECT_EQ(r.outcome.frames, 11u);
  EXPECT_EQ(r.outcome.last_audible_frame, 6u);  // |0.001| is not audible
  // The peak is measured before limiting: it reports 1.5 although the stored sample is held to
  // full scale, 8388607.
  EXPECT_FLOAT_EQ(r.outcome.peak, 1.5f);
  const std::string b = read_all(wav);
  ASSERT_EQ(b.size(), 44u + 11 * 6);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own field: 66 bytes of audio plus the 36 header
  // bytes that follow, 102 in all.
  EXPECT_EQ(u32_at(b, 4), 11u * 6 + 36);
  EXPECT_EQ(u32_at(b, 24), 48000u);
  EXPECT_EQ(u32_at(b, 28), 288000u);
  EXPECT_EQ(u32_at(b, 40), 66u);
  EXPECT_EQ(sample_at(b, 4, 0), 0);
  EXPECT_EQ(sample_at(b, 5, 0), 4194304);
  EXPECT_EQ(sample_at(b, 5, 1), -4194304);
  EXPECT_EQ(sample_at(b, 6, 0), 8388607);
  EXPECT_EQ(sample_at(b, 6, 1), -8388607);
  // The NaN sample is stored as silence, and the frame's other channel does not save it from
  // counting as inaudible.
  EXPECT_EQ(sample_at(b, 7, 0), 0);
  EXPECT_EQ(sample_at(b, 10, 1), 0);
  if (long n = sox_samples(wav); n != -1) EXPECT_EQ(n, 11);

  // No frame at all: a 44-byte file with sizes 36 and 0.
  auto [s2, r2] = make_stem_channel(8);
  auto w2 = start_stem_writer("master", dir / "empty.wav", std::move(r2), stop, 44100);
  ASSERT_TRUE(w2);
  s2 = StemSender();
  ASSERT_EQ(w2->join().kind, StemWriterResult::Kind::Done);
  const std::string e = read_all(dir / "empty.wav");
  ASSERT_EQ(e.size(), 44u);
  EXPECT_EQ(u32_at(e, 4), 36u);
  EXPECT_EQ(u32_at(e, 40), 0u);
}

TEST_F(Recording, HeaderRepairCutsToWholeFrames) {
  // Each pair is a file length and the whole frames left in it: 47 has 3 audio bytes, half a
  // frame, so 0; 50 has exactly one frame; 88 has seven frames and 2 spare bytes.
  const std::pair<std::size_t, long> cases[] = {{47, 0}, {50, 1}, {44 + 6 * 7 + 2, 7}};
  for (auto [length, frames] : cases) {
    const fs::path p = dir / "r.wav";
    std::ofstream(p, std::ios::binary) << take_wav_header(48000) + std::string(length - 44, '\x01');
    auto r = repair_wav_header(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, static_cast<std::uint32_t>(frames));
    const std::string b = read_all(p);
    EXPECT_EQ(b.size(), 44u + frames * 6);
    EXPECT_EQ(u32_at(b, 40), frames * 6);
    EXPECT_EQ(u32_at(b, 4), frames * 6 + 36);
  }
  std::ofstream(dir / "short.wav", std::ios::binary) << "RIFF";
  // A file shorter than the header is refused with an error and not padded out to 44 bytes.
  EXPECT_EQ(repair_wav_header(dir / "short.wav").error(), "no WAV header to repair");
}

TEST(TakeNames, Cleaning) {
  // Replacement goes by character, not by byte: the two-byte letter between the parentheses
  // becomes one underscore, so the three characters end as three. Outer spaces and dots are
  // stripped, and a name with nothing left becomes "take".
  const std::pair<std::string, std::string> cases[] = {
      {"Take #1 (\xC3\xBC)", "Take _1 ___"}, {"  ..demo.. ", "demo"}, {"...", "take"}, {"", "take"},
      {std::string(200, 'a'), std::string(150, 'a')}, {"a/b\\c", "a_b_c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_take_name(in), out) << in;
  // The cut comes first and the trimming after it: four characters leave "abc.", whose final dot
  // is then removed.
  EXPECT_EQ(truncate_take_name("abc. ", 4), "abc");
  EXPECT_EQ(chord_progression_text({"Am", " ", "F "}), "Am\nF\n");
  EXPECT_FALSE(chord_progression_text({" "}));
}

TEST_F(Recording, TakeRecordsCommitsFlatAndPicksAFreeName) {
  // With the last argument false the tap goes on the channel at once, which is why play can find a
  // sender straight away.
  ASSERT_TRUE(start_take(state, ctx, "Take1", false));
  EXPECT_TRUE(fs::is_directory(dir / ".rec_Take1_0"));
  play(4800, 0.25f);
  // Taken after play has returned, and held to the end because both the commit and the reset use
  // the session.
  std::lock_guard lock(state.mutex);
  ASSERT_TRUE(state.session);
  CommitOptions o;
  o.chords = {"Am", " ", "F "};
  auto s = commit_main_pass(*state.session, o);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->take_id, "Take1");
  EXPECT_EQ(s->files, (std::vector<std::string>{"Take1_master.wav", "Take1_(chord_progression).txt"}));
  EXPECT_EQ(s->stems, std::vector<std::string>{"master"});
  EXPECT_FALSE(state.session->committed_folder);
  EXPECT_EQ(read_all(dir / "Take1_(chord_progression).txt"), "Am\nF\n");
  if (long n = sox_samples(dir / "Take1_master.wav"); n != -1) EXPECT_EQ(n, 4800);
  EXPECT_FALSE(fs::exists(dir / ".rec_Take1_0"));
  // The text is compared as a whole, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(take_summary_json(*s).dump(),
            R"({"take_id":"Take1","files":["Take1_master.wav","Take1_(chord_progression).txt"],"stems":["master"],"warnings":[]})");
  state.session.reset();
}

TEST_F(Recording, TakeNameInUseGetsATakeNumber) {
  std::ofstream(dir / "Take1_master.wav") << "old";
  // Two separate numberings are at work: the hidden folder gets _2 because its own name is taken,
  // while the committed file gets _TAKE2 because of the old WAV.
  fs::create_directories(dir / ".rec_Take1_0");  // left over: the new take uses _2
  ASSERT_TRUE(start_take(state, ctx, "Take1", false));
  EXPECT_TRUE(fs::is_directory(dir / ".rec_Take1_0_2"));
  play(100, 0.5f);
  std::lock_guard lock(state.mutex);
  auto s = commit_main_pass(*state.session, {});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->files, std::vector<std::string>{"Take1_TAKE2_master.wav"});
  EXPECT_EQ(read_all(dir / "Take1_master.wav"), "old");
}

TEST_F(Recording, LoopingTakeInAFolderFinalizedAndDropped) {
  ASSERT_TRUE(start_take(state, ctx, "Take1", false));
  play(2000, 0.5f);
  {
    // The inner scope releases the mutex before finalize_take, which is called with the state and
    // without the lock held.
    std::lock_guard lock(state.mutex);
    CommitOptions o;
    o.bpm = 120;
    o.looping = true;
    o.midi = std::vector<std::uint8_t>{'M', 'T', 'h', 'd'};
    auto s = commit_main_pass(*state.session, o);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->take_id, "Take1_(120bpm)");
    EXPECT_EQ(s->files, (std::vector<std::string>{"Take1_(120bpm)/Take1_(120bpm)_master.wav", "Take1_(120bpm)/Take1_(120bpm).mid"}));
    EXPECT_EQ(state.session->committed_folder, dir / "Take1_(120bpm)");
  }
  std::ofstream(dir / "Take1_(120bpm)" / "notes.mid") << "not the take's";
  fs::create_directories(dir / "My Song_(120bpm)");  // taken: the take becomes My Song_TAKE2
  // The take number goes before the tempo suffix, giving "My Song_TAKE2_(120bpm)". Both stems are
  // listed for removal, yet only the MIDI file goes.
  auto f = finalize_take(state, ctx, "My Song", {"midi", "master"});
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(*f);
  const fs::path folder = dir / "My Song_TAKE2_(120bpm)";
  EXPECT_EQ(**f, folder.string());
  EXPECT_TRUE(fs::exists(folder / "My Song_TAKE2_(120bpm)_master.wav"));  // the only WAV survives
  EXPECT_FALSE(fs::exists(folder / "My Song_TAKE2_(120bpm).mid"));
  EXPECT_TRUE(fs::exists(folder / "notes.mid"));  // not the take's own file
  // The call succeeds but its value is empty: the first finalize used up the committed take, so
  // there is no folder left to report.
  EXPECT_FALSE(*finalize_take(state, ctx, "again", {}));
}

TEST_F(Recording, ArmedTakesParkTheirTapAndSilentStemsAreDropped) {
  ASSERT_TRUE(start_take(state, ctx, "armed", true));
  TapMessage m;
  EXPECT_FALSE(ctx.tap->queue.try_pop(m));  // nothing installed yet
  // An armed take leaves its tap parked until someone collects it. Only after install_take_tap
  // does the channel carry the sender that play needs.
  auto parked_tap = take_parked_recording_tap();
  ASSERT_TRUE(parked_tap);
  install_take_tap(ctx, std::move(*parked_tap));
  play(1000, 0.00002f);  // below the keep threshold
  std::lock_guard lock(state.mutex);
  auto s = commit_main_pass(*state.session, {});
  ASSERT_TRUE(s) << s.error();
  // A take with only silence still commits without an error; it just lists no files and no stems.
  EXPECT_TRUE(s->files.empty());
  EXPECT_TRUE(s->stems.empty());
}

TEST_F(Recording, StartingWhileRecordingKeepsTheRunningTake) {
  ASSERT_TRUE(start_take(state, ctx, "first", false));
  play(500, 0.5f);
  // Starting again commits the running take first, so "first" appears under its final name and its
  // hidden folder is gone before "second" records.
  ASSERT_TRUE(start_take(state, ctx, "second", false));
  EXPECT_TRUE(fs::exists(dir / "first_master.wav"));
  EXPECT_FALSE(fs::exists(dir / ".rec_first_0"));
  play(500, 0.5f);
  // Cancelling discards the hidden folder and clears the session, in contrast to the commit that
  // the second start caused.
  cancel_take(state, ctx);
  EXPECT_FALSE(fs::exists(dir / ".rec_second_0"));
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.session);
}

TEST_F(Recording, InterruptedTakeIsCommittedOnce) {
  EXPECT_FALSE(commit_interrupted_take(state, ctx));
  ASSERT_TRUE(start_take(state, ctx, "cut", false));
  play(300, 0.5f);
  auto r = commit_interrupted_take(state, ctx);
  // The outer value tells whether there was a take to commit, the inner one whether that commit
  // succeeded; both have to be checked.
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error();
  EXPECT_EQ((*r)->files, std::vector<std::string>{"cut_master.wav"});
  EXPECT_FALSE(commit_interrupted_take(state, ctx));
}

// A take on a 1 MB file system that runs out of room while it records, with no inode left for a
// new folder either: the writer stops at once and says so, the audio written before is kept as
// the take's (a whole-frame WAV in the take's folder), and nothing is left in a hidden folder.
TEST_F(Recording, TakeOnAFillingDiskKeepsWhatWasRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  // Unmounts on every way out of the test, failed assertions included, and before TearDown removes
  // the folder. The detach flag lets it work while a file on the mount is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  ctx.recordings_dir = [&] { return small; };
  std::promise<TakeWriteFailure> failed;
  // A promise can be set only once and throws on a second attempt, so this relies on the failure
  // being reported a single time.
  ctx.write_failed = [&](const TakeWriteFailure& f) { failed.set_value(f); };

  ASSERT_TRUE(start_take(state, ctx, "full", false));
  // Once the writer has made its file, every inode left goes to empty files: no folder can be made.
  const fs::path wav = small / ".rec_full_0" / "master.wav";
  // A missing file sets the error code and returns a huge size, so the size test alone would end
  // the wait too early. 44 bytes mean that the header is there.
  for (std::error_code ec; fs::file_size(wav, ec) < 44 || ec; ec.clear()) std::this_thread::yield();
  // Empty files take an inode but no data blocks, so this uses up the inodes and leaves the room
  // for audio as it was.
  for (int i = 0;; ++i) {
    const int fd = ::open((small / ("inode" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) break;
    ::close(fd);
  }
  // Taken off the tap by hand because play would drop the sender on return, and the failure has to
  // be reported while the take is still running.
  std::optional<StemSender> master;
  TapMessage m;
  while (ctx.tap->queue.try_pop(m)) master = std::move(m);
  ASSERT_TRUE(master);
  // 5 s of audio is 1.44 MB; frames the channel cannot take are written as silence all the same.
  for (int block = 0; block < 50; ++block) {
    for (int i = 0; i < 4800; ++i) master->send_frame(0.5f, -0.5f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto told = failed.get_future();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const TakeWriteFailure f = told.get();  // told while the take is still running
  EXPECT_EQ(f.stem, "master");
  EXPECT_TRUE(f.disk_full) << f.error;
  EXPECT_GT(f.kept_ms, 1000u);
  // The whole file system holds 1048576 bytes, and at 288000 bytes per second that is about 3.64
  // s, so no more than this can have been kept.
  EXPECT_LT(f.kept_ms, 3700u);
  // Closes the sending end before the commit, as play does for the other tests.
  master.reset();

  std::lock_guard lock(state.mutex);
  CommitOptions o;
  // A looping take belongs in a folder of its own, and with no inode free a commit that depended
  // on making a new one would fail here.
  o.looping = true;
  auto s = commit_main_pass(*state.session, o);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->files, std::vector<std::string>{"full/full_master.wav"});
  EXPECT_EQ(s->stems, std::vector<std::string>{"master"});
  ASSERT_EQ(s->warnings.size(), 1u);
  EXPECT_TRUE(s->warnings[0].starts_with("master: the disk is full; recording stopped at 0:0")) << s->warnings[0];
  EXPECT_EQ(state.session->committed_folder, small / "full");
  const std::string b = read_all(small / "full" / "full_master.wav");
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ((b.size() - 44) % 6, 0u);
  EXPECT_EQ(u32_at(b, 40), b.size() - 44);
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  // Frames are multiplied by 1000 before the division, so the result is whole milliseconds rounded
  // down, like the reported figure.
  EXPECT_EQ((b.size() - 44) / 6 * 1000 / 48000, f.kept_ms);
  EXPECT_EQ(sample_at(b, 0, 0), 4194304);
  std::vector<std::string> hidden;
  for (const auto& e : fs::directory_iterator(small))
    if (e.path().filename().string().starts_with(".rec_")) hidden.push_back(e.path().filename().string());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(hidden.empty()) << hidden.front();
  state.session.reset();
}

TEST_F(Recording, RecoveryMovesAbandonedTakesUnderTimeStampedNames) {
  // Three whole frames and 2 stray bytes: the repair has to cut the file from 64 to 62 bytes.
  const std::string recorder_wav = take_wav_header(48000) + std::string(6 * 3 + 2, '\x02');
  // Two folders share a stamp to force a name clash, and the third has none. The upper-case
  // extension must count as a WAV, while "a.wave" must not, and both files have to move along.
  for (const char* name : {".rec_2025-03-01-12-30-05_0", ".rec_2025-03-01-12-30-05_1", ".rec_x"}) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "master.WAV", std::ios::binary) << recorder_wav;
    std::ofstream(dir / name / "a.wave") << "x";
  }
  std::ofstream(dir / ".rec_x" / "short.wav") << "RIFF";
  // From here on come names and kinds that must stay: too short, no leading dot, a plain file, a
  // link, and a folder registered as being recorded.
  fs::create_directories(dir / ".rec");
  fs::create_directories(dir / "rec_1");
  std::ofstream(dir / ".rec_file") << "x";
  fs::create_directory_symlink(dir / "rec_1", dir / ".rec_link");
  fs::create_directories(dir / ".rec_live_0");
  register_live_take(dir / ".rec_live_0");

  recording_recovery_worker(dir);
  const fs::path ab = dir / "Abandoned Recordings";
  EXPECT_TRUE(fs::exists(ab / "velmora_2025-03-01-12-30-05" / "master.WAV"));
  // The folders are handled in sorted order, so the one ending in _0 gets the plain name and the
  // one ending in _1 the numbered one.
  EXPECT_TRUE(fs::exists(ab / "velmora_2025-03-01-12-30-05_TAKE2" / "a.wave"));
  EXPECT_EQ(read_all(ab / "velmora_2025-03-01-12-30-05" / "master.WAV").size(), 44u + 18);
  for (const char* kept : {".rec", "rec_1", ".rec_file", ".rec_link", ".rec_live_0"}) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  int stamped = 0;
  for (const auto& e : fs::directory_iterator(ab)) stamped += e.path().filename().string().starts_with("velmora_");
  EXPECT_EQ(stamped, 3);  // .rec_x named after its modification time

  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  recording_recovery_worker(empty);
  // The worker returns before it creates the destination when it has found nothing to recover.
  EXPECT_FALSE(fs::exists(empty / "Abandoned Recordings"));
}

// Recovery changes only the take's own files and moves nothing through a link: a WAV hard-linked
// from outside keeps its bytes (the folder is still recovered), and an "Abandoned Recordings" that
// is a link to a folder elsewhere (or a file) receives nothing.
TEST_F(Recording, RecoveryLeavesLinkedFilesAndLinkedDestinationsAlone) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const std::string unrepaired = take_wav_header(48000) + std::string(6 * 3 + 2, '\x02');
  std::ofstream(outside / "mine.wav", std::ios::binary) << unrepaired;
  fs::create_directories(dir / ".rec_2025-03-01-12-30-05_0");
  // The same file now has two names, so cutting it through the take's folder would change the copy
  // outside as well.
  fs::create_hard_link(outside / "mine.wav", dir / ".rec_2025-03-01-12-30-05_0" / "master.wav");
  std::ofstream(dir / ".rec_2025-03-01-12-30-05_0" / "own.wav", std::ios::binary) << unrepaired;
  // Asked directly first, to show that the repair itself refuses the file; the worker then logs
  // that and still moves the folder.
  EXPECT_FALSE(repair_wav_header(dir / ".rec_2025-03-01-12-30-05_0" / "master.wav"));
  recording_recovery_worker(dir);
  EXPECT_EQ(read_all(outside / "mine.wav"), unrepaired);
  const fs::path moved = dir / "Abandoned Recordings" / "velmora_2025-03-01-12-30-05";
  EXPECT_EQ(read_all(moved / "master.wav"), unrepaired);
  EXPECT_EQ(read_all(moved / "own.wav").size(), 44u + 18);  // its own file is repaired

  fs::remove_all(dir / "Abandoned Recordings");
  // The first round makes the destination a link to a folder, the second a plain file. Opening it
  // fails in both, and the worker gives up before it touches a take.
  for (bool as_link : {true, false}) {
    const fs::path take = dir / ".rec_2025-04-01-00-00-00_0";
    fs::create_directories(take);
    std::ofstream(take / "master.wav", std::ios::binary) << unrepaired;
    if (as_link) fs::create_directory_symlink(outside, dir / "Abandoned Recordings");
    else std::ofstream(dir / "Abandoned Recordings") << "a file";
    recording_recovery_worker(dir);
    EXPECT_TRUE(fs::exists(take / "master.wav")) << as_link;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << as_link;  // mine.wav
    EXPECT_EQ(as_link, fs::is_symlink(dir / "Abandoned Recordings"));
    // Removes the link itself and not the folder it points to, so the outside folder is intact for
    // the next round.
    fs::remove(dir / "Abandoned Recordings");
    fs::remove_all(take);
  }
}

// A recording process killed mid-take: the next start's recovery moves the take with repaired
// headers, and the file holds what the writer had flushed.
TEST_F(Recording, TakeOfAKilledProcessIsRecovered) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    RecordingState s;
    // The child leaves through _exit so that it does not return into the test framework, where
    // TearDown would delete the folder the parent still needs.
    if (!start_take(s, ctx, "killed", false)) ::_exit(3);
    std::optional<StemSender> master;
    TapMessage m;
    while (!master) {
      if (ctx.tap->queue.try_pop(m)) master = std::move(m);
    }
    const fs::path wav = dir / ".rec_killed_0" / "master.wav";
    for (int i = 0; i < 48000; ++i) {
      master->send_frame(0.5f * std::sin(i * 0.05f), 0.25f);
    }
    // Wait until the writer has flushed most of it, then report and wait to be killed.
    std::error_code ec;
    for (;;) {
      const auto size = fs::file_size(wav, ec);
      // Waits for 40000 of the 48000 frames, since the last ones may still be in the writer's
      // buffers when the process dies.
      if (!ec && size >= 44 + 40000 * 6) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)!::write(ready[1], "r", 1);
    // The sender stays alive here, so the writer never finishes the file and the header keeps its
    // zero sizes until the kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own writing end, so a child that exits early gives end of file and a
  // failed assertion instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // The child has been waited for by now, so it no longer holds the lock on its folder and
  // recovery can take it.
  const fs::path left = dir / ".rec_killed_0" / "master.wav";
  ASSERT_TRUE(fs::exists(left));
  EXPECT_EQ(u32_at(read_all(left), 40), 0u);  // sizes never written: the writer was killed
  recording_recovery_worker(dir);
  fs::path moved;
  for (const auto& e : fs::directory_iterator(dir / "Abandoned Recordings")) moved = e.path() / "master.wav";
  ASSERT_TRUE(fs::exists(moved));
  const std::string b = read_all(moved);
  const std::uint32_t frames = (static_cast<std::uint32_t>(b.size()) - 44) / 6;
  EXPECT_GE(frames, 40000u);
  EXPECT_EQ(u32_at(b, 40), frames * 6);
  // Frame 20 is computed again with the child's formula, which shows that the repair left the
  // audio itself in place.
  EXPECT_EQ(sample_at(b, 20, 0), take_sample_value(0.5f * std::sin(20 * 0.05f)));
  if (long n = sox_samples(moved); n != -1) EXPECT_EQ(n, static_cast<long>(frames));
}

// A second program of the same user starts while the first records: its recovery sees the take
// folder locked and leaves it, and the first program's stop commits the take as usual.
TEST_F(Recording, SecondProgramsRecoveryLeavesALiveTakeAlone) {
  // One pipe tells the parent that the take is running, the other holds the child back until
  // recovery has been tried.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    RecordingState s;
    if (!start_take(s, ctx, "live", false)) ::_exit(3);
    std::optional<StemSender> master;
    TapMessage m;
    while (!master) {
      if (ctx.tap->queue.try_pop(m)) master = std::move(m);
    }
    for (int i = 0; i < 4800; ++i) master->send_frame(0.5f, -0.5f);
    (void)!::write(ready[1], "r", 1);
    char c = 0;
    // If the parent goes away the read returns 0, and the child ends with its own code instead of
    // waiting for ever. Codes 3, 4 and 5 tell a failed start, a lost parent and a failed commit
    // apart.
    if (::read(go[0], &c, 1) != 1) ::_exit(4);
    for (int i = 0; i < 4800; ++i) master->send_frame(0.5f, -0.5f);
    // The sender has to go before the commit so that the writer can finish the file.
    master.reset();
    std::lock_guard lock(s.mutex);
    auto done = commit_main_pass(*s.session, CommitOptions{});
    ::_exit(done && fs::exists(dir / "live_master.wav") ? 0 : 5);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // This process never registered the folder: only the other process's lock marks it live.
  EXPECT_FALSE(is_live_take(dir / ".rec_live_0"));
  EXPECT_TRUE(take_folder_locked(dir / ".rec_live_0"));
  EXPECT_TRUE(scan_abandoned_takes(dir).empty());
  recording_recovery_worker(dir);
  EXPECT_TRUE(fs::is_directory(dir / ".rec_live_0"));
  EXPECT_FALSE(fs::exists(dir / "Abandoned Recordings"));

  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  // Waiting for the child's end puts the checks below after its commit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir / ".rec_live_0"));
  // 4800 frames from before the recovery attempt and 4800 from after it: the take went on without
  // losing any.
  EXPECT_EQ(read_all(dir / "live_master.wav").size(), 44u + 9600 * 6);
}

}  // namespace
}  // namespace velmora::audio

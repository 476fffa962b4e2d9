/*
 * Runs the file layer against real files in temporary folders and checks bytes, mode bits, folder
 * listings and exact error texts. Writes are expected to appear whole under the target name or to
 * leave the old state as it was, so a folder listing usually follows to show that no temporary
 * name is left. Reads are held to a size limit and yield a stamp, which a later write can present
 * to be refused if the file has changed since. The last part covers a worker thread that runs
 * queued file jobs in order, and coroutines that wait for such a job for a bounded time. Those
 * tests use a gate to hold a job until they release it, so they turn on the order of events more
 * than on timing.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/file_work.hpp"
#include "platform/file_work_wait.hpp"
#include "platform/files.hpp"
#include "support/file_size_limit.hpp"
#include "support/squatters.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
namespace files = velmora_core::files;
using velmora_test::mode_of;
using velmora_test::names_in;
using velmora_test::read_text;
using velmora_test::write_text;

namespace {

// The umask belongs to the whole process, so it is pinned for each test and put back after it.
// With 022 a new file's default bits come out as 0666 less 022, which is 0644, whatever the shell
// that started the tests had set.
class AtomicWrite : public ::testing::Test {
 protected:
  // umask can only be read by setting it: the call returns the previous value, which TearDown
  // needs.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  velmora_test::TempFolder tmp;
  fs::path target() const { return tmp.path() / "data.json"; }

 private:
  mode_t old_umask_ = 0;
};

TEST_F(AtomicWrite, WritesTheBytesAndTheModeAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* old_content;  // nullptr: no file yet
    mode_t old_mode;
    // No value means the caller gave no bits: a replaced file then keeps its own, and a new one
    // gets the default less the umask.
    std::optional<mode_t> mode;
    bool sync;
    unsigned want_mode;
  };
  const Case cases[] = {
      {"new file, default bits less the umask", nullptr, 0, std::nullopt, true, 0644},
      {"new file without syncing", nullptr, 0, std::nullopt, false, 0644},
      {"new file with given bits", nullptr, 0, 0600, true, 0600},
      {"replaced file keeps its bits", "old", 0640, std::nullopt, true, 0640},
      {"replaced file takes given bits", "old", 0644, 0600, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the file and mode of the previous case would carry over, and a "new file" case
    // would really be a replacement.
    fs::remove(target());
    if (c.old_content) {
      write_text(target(), c.old_content);
      fs::permissions(target(), fs::perms(c.old_mode));
    }
    // The zero byte is added as a counted string because a literal would be cut off there. The
    // result is 8 + 1 + 4 = 13 bytes, so a writer that took the length from a C string would store
    // only 8.
    const std::string bytes = std::string("{\"a\":1}\n") + std::string(1, '\0') + "tail";
    auto r = files::write_file_atomic(target(), bytes, {.sync = c.sync, .mode = c.mode, .create_folders = false});
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(read_text(target()), bytes);
    EXPECT_EQ(mode_of(target()), c.want_mode);
    // Comparing the whole listing, not just looking for the target, also catches a temporary file
    // under a name the test doesn't know.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"data.json"});
  }
}

TEST_F(AtomicWrite, EmptyBytesGiveAnEmptyFile) {
  write_text(target(), "old content");
  ASSERT_TRUE(files::write_file_atomic(target(), ""));
  EXPECT_EQ(read_text(target()), "");
}

TEST_F(AtomicWrite, CreatesMissingFoldersOnlyWhenAsked) {
  const auto deep = tmp.path() / "a" / "b" / "data.json";
  // The defaults don't create folders, so the write fails, and it must not leave "a" behind as a
  // half-made path.
  auto refused = files::write_file_atomic(deep, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "No such file or directory");
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));

  ASSERT_TRUE(files::write_file_atomic(deep, "x", {.sync = true, .mode = std::nullopt, .create_folders = true}));
  EXPECT_EQ(read_text(deep), "x");
  // Owner-only unless asked otherwise: the app's folders hold its wallet and limits.
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  // Each level that was created gets the folder mode, not just the last one. 0700 has no bits in
  // common with the umask 022, so it arrives unchanged.
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  ASSERT_TRUE(files::write_file_atomic(tmp.path() / "c" / "data.json", "x",
                                       {.sync = false, .mode = std::nullopt, .create_folders = true, .folder_mode = 0755}));
  EXPECT_EQ(mode_of(tmp.path() / "c"), 0755u);
}

TEST_F(AtomicWrite, ALongNameStillFindsRoomForTheTemporaryName) {
  // 255 bytes is the usual longest file name on Linux. A temporary name made by adding a suffix to
  // this one would be refused as too long, so it has to be built from less than the full name.
  const auto p = tmp.path() / std::string(255, 'n');
  ASSERT_TRUE(files::write_file_atomic(p, "long"));
  EXPECT_EQ(read_text(p), "long");
  EXPECT_EQ(names_in(tmp.path()).size(), 1u);
}

// A file kept in another folder (a dotfiles folder) and named through links.
TEST_F(AtomicWrite, SavesThroughSymbolicLinksReplacingTheirTargetAndKeepingTheLinks) {
  struct Case {
    const char* name;
    // An "ABS:" prefix marks a target to be turned into an absolute path at run time, since the
    // temporary folder isn't known when the table is written. Other targets go into the link
    // exactly as given.
    std::vector<std::pair<std::string, std::string>> links;  // link (in tmp) -> what it names
    std::string target;                                       // the file written, in tmp
    bool target_exists;
  };
  const Case cases[] = {
      {"absolute link", {{"data.json", "ABS:dots/data.json"}}, "dots/data.json", true},
      {"relative link, taken from its own folder", {{"data.json", "dots/data.json"}}, "dots/data.json", true},
      {"chain of links, the second relative to the first's folder",
       {{"data.json", "dots/link.json"}, {"dots/link.json", "../deep/sub/data.json"}}, "deep/sub/data.json", true},
      {"link to nothing yet: its target is made", {{"data.json", "dots/new.json"}}, "dots/new.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting a symbolic link this way removes the link and not what it names, so it doesn't
    // matter that data.json dangles once "dots" and "deep" are gone.
    for (const char* sub : {"dots", "deep", "data.json"}) fs::remove_all(tmp.path() / sub);
    fs::create_directories(tmp.path() / "dots");
    fs::create_directories(tmp.path() / "deep" / "sub");
    const auto written = tmp.path() / c.target;
    if (c.target_exists) {
      write_text(written, "old");
      fs::permissions(written, fs::perms(0600));
    }
    for (const auto& [link, to] : c.links) {
      // rfind with position 0 is a "starts with" test, and substr(4) drops the prefix:
      // "ABS:dots/data.json" becomes the temporary folder's path followed by dots/data.json.
      const std::string named = to.rfind("ABS:", 0) == 0 ? (tmp.path() / to.substr(4)).string() : to;
      // In the chain case data.json leads to dots/link.json, whose "../deep/sub/data.json" counts
      // from dots and so ends at deep/sub/data.json. Resolving it from the first link's folder
      // would point outside the temporary folder.
      fs::create_symlink(named, tmp.path() / link);
    }
    ASSERT_TRUE(files::write_file_atomic(target(), "new bytes"));
    EXPECT_EQ(read_text(written), "new bytes");
    // Every link is still the same link.
    for (const auto& [link, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
      const std::string named = to.rfind("ABS:", 0) == 0 ? (tmp.path() / to.substr(4)).string() : to;
      EXPECT_EQ(fs::read_symlink(tmp.path() / link).string(), named);
    }
    // The bits come from the file at the end of the links: 0600 is kept where it existed, and a
    // target made new gets 0644.
    EXPECT_EQ(mode_of(written), c.target_exists ? 0600u : 0644u);
    // The temporary file was made beside the target and is gone.
    EXPECT_EQ(names_in(written.parent_path()), std::vector<std::string>{written.filename().string()});
  }
}

TEST_F(AtomicWrite, ALoopOfLinksFailsAndWritesNothing) {
  // The two links name each other, so following them has no end. The system's own error for this,
  // ELOOP, is the text expected below.
  fs::create_symlink("b.json", target());
  fs::create_symlink("data.json", tmp.path() / "b.json");
  auto r = files::write_file_atomic(target(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Too many levels of symbolic links");
  // Both links must survive the failure, with no temporary file beside them.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"b.json", "data.json"}));
}

TEST_F(AtomicWrite, ASecondNameReplacesAnOlderFileInOneStepAndCopiesNothing) {
  const auto kept = tmp.path() / "data.json.bad";
  write_text(target(), "user bytes");
  write_text(kept, "older copy");
  ASSERT_TRUE(files::link_atomic(target(), kept));
  EXPECT_EQ(read_text(kept), "user bytes");
  // Equivalent means the same device and inode: the second name is a hard link to the file, not a
  // copy with equal bytes.
  EXPECT_TRUE(fs::equivalent(kept, target()));
  // Again, already the same file: nothing is left behind.
  ASSERT_TRUE(files::link_atomic(target(), kept));
  // POSIX rename does nothing when both names already belong to the same file, and it leaves the
  // source name in place. A temporary link moved over the old name would therefore stay behind
  // here unless it is removed separately.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"data.json", "data.json.bad"}));
  // Replacing the first name leaves the second with the old bytes.
  ASSERT_TRUE(files::write_file_atomic(target(), "saved"));
  // The save puts a new file under the first name and doesn't write into the old one, so the old
  // inode lives on through its second name.
  EXPECT_EQ(read_text(kept), "user bytes");

  // Through a link: the second name is the linked file's, not a copy of the link.
  const auto elsewhere = tmp.path() / "elsewhere.json";
  write_text(elsewhere, "linked bytes");
  fs::remove(target());
  fs::create_symlink(elsewhere, target());
  ASSERT_TRUE(files::link_atomic(target(), kept));
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_TRUE(fs::equivalent(kept, elsewhere));

  // The source is missing, so the call has to fail without having removed the existing second
  // name, which still gives the bytes linked just before.
  auto missing = files::link_atomic(tmp.path() / "missing", kept);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory");
  EXPECT_EQ(read_text(kept), "linked bytes");
}

TEST_F(AtomicWrite, AFolderThatCannotTakeTheTemporaryFileLeavesTheOldFileIntact) {
  write_text(target(), "old content");
  fs::permissions(target(), fs::perms(0644));
  // Creating or renaming an entry needs write permission on the folder. The file stays writable by
  // its owner, so only a writer that needs a new entry is stopped here.
  fs::permissions(tmp.path(), fs::perms(0555));
  // Root ignores permission bits, so the write has to run without that privilege. A false result
  // means this couldn't be arranged and the checks after it would prove nothing.
  bool ran = velmora_test::as_unprivileged([&] {
    auto r = files::write_file_atomic(target(), "new content");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Permission denied");
  });
  // Write permission comes back before the possible skip, so that the temporary folder can be
  // emptied on either path.
  fs::permissions(tmp.path(), fs::perms(0755));
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_EQ(read_text(target()), "old content");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"data.json"});
}

TEST_F(AtomicWrite, AFailedWriteLeavesTheOldFileIntactAndRemovesTheTemporaryFile) {
  write_text(target(), "old content");
  // Declared outside the block so that the result outlives the limit, which applies only to the
  // write itself and not to the checks after it.
  velmora_core::Result<void> r;
  {
    velmora_test::FileSizeLimit limit(4096);
    // 65536 bytes against a limit of 4096 make the failure come while the temporary file is being
    // filled, not when it is opened.
    r = files::write_file_atomic(target(), std::string(64 * 1024, 'x'));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "File too large");
  EXPECT_EQ(read_text(target()), "old content");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"data.json"});
}

TEST_F(AtomicWrite, AFailedRenameRemovesTheTemporaryFile) {
  // A folder with content cannot be replaced by a file.
  fs::create_directory(target());
  write_text(target() / "inside", "keep");
  auto r = files::write_file_atomic(target(), "new");
  ASSERT_FALSE(r);
  // A rename of a file onto a folder fails with EISDIR, whose text this is. That is the last step
  // of a save, when the complete temporary file already exists and has to be cleaned up.
  EXPECT_EQ(r.error().full(), "Is a directory");
  EXPECT_EQ(read_text(target() / "inside"), "keep");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"data.json"});
}

TEST_F(AtomicWrite, AReaderNeverSeesAPartialFile) {
  // Equal lengths and a single letter each make the check sharp: a mixture, a short file or an
  // empty one equals neither string.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(files::write_file_atomic(target(), a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_text(target());
      // The reader only counts, and the main thread judges the total after the join.
      if (text != a && text != b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The file starts with a, and i = 0 writes b, i = 1 writes a, so each round really changes the
    // content.
    ASSERT_TRUE(files::write_file_atomic(target(), i % 2 ? a : b, {.sync = false, .mode = std::nullopt,
                                                                    .create_folders = false}));
  }
  // The reader's loop ends only on this flag, so it must be set before the join or the join would
  // wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Shares the fixed umask, without which the folder modes checked below could depend on the
// environment.
class CreateFolders : public AtomicWrite {};

TEST_F(CreateFolders, MakesEachMissingFolderWithTheModeAndLeavesExistingOnesAlone) {
  fs::create_directory(tmp.path() / "kept");
  // 0751 differs from the 0700 asked for below, so a call that also changed the mode of existing
  // folders would show up.
  fs::permissions(tmp.path() / "kept", fs::perms(0751));
  ASSERT_TRUE(files::create_folders(tmp.path() / "kept" / "new" / "newer", 0700));
  EXPECT_EQ(mode_of(tmp.path() / "kept"), 0751u);
  EXPECT_EQ(mode_of(tmp.path() / "kept" / "new"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "kept" / "new" / "newer"), 0700u);
  // Again: nothing to do.
  EXPECT_TRUE(files::create_folders(tmp.path() / "kept" / "new" / "newer", 0700));
}

TEST_F(CreateFolders, AFileInTheWayFails) {
  write_text(tmp.path() / "plain", "x");
  auto r = files::create_folders(tmp.path() / "plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "File exists");
  // A file as the last part of the path gives "File exists", while a file in the middle of the
  // path gives "Not a directory".
  auto below = files::create_folders(tmp.path() / "plain" / "sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().full(), "Not a directory");
}

TEST(ReadFile, ReadsARegularFileWholeAndRefusesEverythingElse) {
  velmora_test::TempFolder tmp;
  // Larger than one read, with bytes that are not text.
  std::string bytes(200000, 'a');
  bytes[1] = '\0';
  bytes.back() = '\xFF';
  write_text(tmp.path() / "data", bytes);
  fs::permissions(tmp.path() / "data", fs::perms(0640));
  // The limit of 1 << 20 is 1048576 bytes, well above the 200000 in the file, so size plays no
  // part here.
  auto r = files::read_file(tmp.path() / "data", 1 << 20);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->bytes, bytes);
  EXPECT_EQ(r->mode, 0640u);
  write_text(tmp.path() / "empty", "");
  ASSERT_TRUE(files::read_file(tmp.path() / "empty", 1 << 20));
  // An empty file is a success with no bytes, and callers can tell it from a failed read.
  EXPECT_EQ(files::read_file(tmp.path() / "empty", 1 << 20)->bytes, "");

  EXPECT_EQ(files::read_file(tmp.path() / "missing", 1 << 20).error().full(), "No such file or directory");
  EXPECT_EQ(files::read_file(tmp.path(), 1 << 20).error().full(), "Is a directory");
  // A pipe without a writer would block a plain read for good.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(files::read_file(tmp.path() / "pipe", 1 << 20).error().full(), "Invalid argument");
}

TEST(ReadFile, AFileOverItsSizeIsTooLargeAndNeverRead) {
  velmora_test::TempFolder tmp;
  const auto huge = tmp.path() / "huge";
  write_text(huge, "");
  // Sparse: 200 GiB that take no space; reading or reserving them would end the process.
  fs::resize_file(huge, std::uintmax_t{200} << 30);
  auto r = files::read_file(huge, 64 << 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(files::is_too_large(r.error()));
  EXPECT_EQ(r.error().full(), "too large (200 GiB, at most 64 KiB)");

  write_text(tmp.path() / "exact", std::string(1024, 'x'));
  // The limit is inclusive: 1024 bytes pass a limit of 1024 and fail one of 1023.
  EXPECT_TRUE(files::read_file(tmp.path() / "exact", 1024));
  auto over = files::read_file(tmp.path() / "exact", 1023);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "too large (1 KiB, at most 1023 bytes)");
  EXPECT_FALSE(files::is_too_large(files::read_file(tmp.path() / "missing", 10).error()));

  // Sizes as people read them; one just past a limit never reads as the limit itself.
  EXPECT_EQ(files::size_text(512), "512 bytes");
  EXPECT_EQ(files::size_text(64 << 10), "64 KiB");
  // 65537 bytes would round to 64 KiB, and an error saying "64 KiB, at most 64 KiB" would make no
  // sense. The words "more than" keep the two apart.
  EXPECT_EQ(files::size_text((64 << 10) + 1), "more than 64 KiB");
  EXPECT_EQ(files::size_text(1536), "1.5 KiB");
  EXPECT_EQ(files::size_text((std::uintmax_t{16} << 20) + 1), "more than 16 MiB");
  EXPECT_EQ(files::size_text(std::uintmax_t{200} << 30), "200 GiB");
}

// A buffer of the caller's, as a wallet's that wipes what it held: what it was asked for and given.
class RecordingSink final : public files::ReadSink {
 public:
  // Makes room for "more" bytes behind those already filled and returns where they start. A later
  // call may move the string's storage, so the pointer is good only until then.
  char* reserve_tail(std::size_t more) override {
    ++reserved;
    held.resize(size + more);
    return held.data() + size;
  }
  // Counts n of the reserved bytes as filled, so n must not exceed the last reservation. The hook
  // runs after the count has moved and sees the new total.
  void grow(std::size_t n) override {
    size += n;
    if (on_grow) on_grow();
  }
  [[nodiscard]] std::string bytes() const { return held.substr(0, size); }

  int reserved = 0;
  // May be longer than size, because the reserved tail is not always filled. bytes() cuts it to
  // the part that was read.
  std::string held;
  std::size_t size = 0;
  std::function<void()> on_grow;
};

TEST(ReadFile, IntoTheCallersBufferWithTheOpenedFileCheckedFirst) {
  velmora_test::TempFolder tmp;
  std::string bytes(200000, 'k');
  bytes[7] = '\0';
  const auto path = tmp.path() / "key";
  write_text(path, bytes);
  fs::permissions(path, fs::perms(0600));

  RecordingSink sink;
  std::optional<files::FileFacts> seen;
  auto r = files::read_file_into(path, 1 << 20, sink, [&](const files::FileFacts& f) -> velmora_core::Result<void> {
    seen = f;
    // The check runs before any room is asked for, so a refused file costs the caller's buffer
    // nothing.
    EXPECT_EQ(sink.reserved, 0);
    return {};
  });
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(sink.bytes(), bytes);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->mode, 0600u);
  EXPECT_EQ(r->stamp, files::stamp_of(path));
  // The facts shown to the check and those returned with the bytes carry the same stamp, so the
  // approval applies to the file that was read.
  EXPECT_EQ(seen->stamp, r->stamp);

  // Refused by the check: its failure, and not a byte asked for.
  RecordingSink refused;
  fs::permissions(path, fs::perms(0644));
  auto no = files::read_file_into(path, 1 << 20, refused, [](const files::FileFacts& f) -> velmora_core::Result<void> {
    // 077 covers the group and other bits: 0644 & 077 is 044 and is refused, while 0600 & 077 is 0
    // and passes.
    if (f.mode & 077) return velmora_core::fail("mode {:o}", f.mode);
    return {};
  });
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().full(), "mode 644");
  EXPECT_EQ(refused.reserved, 0);

  // Neither a file over the size, nor anything but a regular file, is read.
  RecordingSink over, pipe, folder;
  auto big = files::read_file_into(path, 1000, over);
  ASSERT_FALSE(big);
  // 200000 / 1024 is about 195.3, so the size is cut to 195 KiB and marked "more than".
  EXPECT_EQ(big.error().full(), "too large (more than 195 KiB, at most 1000 bytes)");
  EXPECT_EQ(over.reserved, 0);
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  bool checked = false;
  auto p = files::read_file_into(tmp.path() / "pipe", 1 << 20, pipe, [&](const files::FileFacts&) -> velmora_core::Result<void> {
    checked = true;
    return {};
  });
  EXPECT_EQ(p.error().full(), "Invalid argument");
  EXPECT_EQ(files::read_file_into(tmp.path(), 1 << 20, folder).error().full(), "Is a directory");
  // The pipe was turned away for its type before the caller's check was consulted.
  EXPECT_FALSE(checked);
  EXPECT_EQ(pipe.reserved + folder.reserved, 0);
}

TEST(ReadFile, AFileThatGrowsWhileReadIsHeldToTheSameSize) {
  velmora_test::TempFolder tmp;
  const auto path = tmp.path() / "growing";
  write_text(path, std::string(1000, 'a'));
  RecordingSink sink;
  // Another writer appends as soon as the first bytes are in.
  sink.on_grow = [&] {
    // Exact equality makes the append happen once, when the original 1000 bytes are in. The file
    // then holds 1100 bytes, though it was within the limit of 1024 when opened.
    if (sink.size == 1000) {
      std::FILE* f = std::fopen(path.c_str(), "ae");
      std::fputs(std::string(100, 'b').c_str(), f);
      std::fclose(f);
    }
  };
  auto r = files::read_file_into(path, 1024, sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(files::is_too_large(r.error()));
  EXPECT_EQ(r.error().full(), "too large (more than 1 KiB, at most 1 KiB)");
  // Never more than one byte past the size asked for.
  EXPECT_EQ(sink.size, 1025u);

  // Its sizes for a sentence of the caller's own.
  auto sizes = files::too_large_sizes(r.error());
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->size, "more than 1 KiB");
  EXPECT_EQ(sizes->limit, "1 KiB");
  // Other errors carry no sizes, so the result is empty for a missing file.
  EXPECT_FALSE(files::too_large_sizes(files::read_file(tmp.path() / "missing", 10).error()));
}

TEST(FileStamp, TellsTheFileLastReadOrWrittenFromOneChangedOrReplaced) {
  velmora_test::TempFolder tmp;
  const auto path = tmp.path() / "list.json";
  files::FileStamp written;
  files::WriteOptions record;
  record.sync = false;
  // The write fills this in with the stamp of the file it made, so the variable must outlive the
  // call. Taking the stamp afterwards by path could pick up another writer's file.
  record.written = &written;
  ASSERT_TRUE(files::write_file_atomic(path, "[1]", record));
  EXPECT_EQ(files::stamp_of(path), written);
  auto read = files::read_file(path, 1 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stamp, written);

  // The same bytes written again by someone else: a new file, so a new stamp.
  files::WriteOptions other;
  // These options have no place for a stamp, so "written" still describes the first file when the
  // two are compared.
  other.sync = false;
  ASSERT_TRUE(files::write_file_atomic(path, "[1]", other));
  EXPECT_NE(files::stamp_of(path), written);
  EXPECT_FALSE(files::stamp_of(tmp.path() / "missing"));
}


TEST(ReplaceIfUnchanged, AWriterBetweenTheReadAndTheReplaceIsNeverOverwritten) {
  velmora_test::TempFolder tmp;
  const auto path = tmp.path() / "list.json";
  write_text(path, "[1]");
  auto read = files::read_file(path, 1 << 20);
  ASSERT_TRUE(read);

  struct Case {
    const char* name;
    std::function<void()> writer;  // what another process does right before the replace
    bool replaced;
  };
  const Case cases[] = {
      {"nobody", nullptr, true},
      {"rewritten in place", [&] { write_text(path, "[1,2]"); }, false},
      {"replaced by a save of its own", [&] { ASSERT_TRUE(files::write_file_atomic(path, "[3]")); }, false},
      {"removed", [&] { fs::remove(path); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same bytes and takes a fresh stamp, since the case before may have
    // changed, replaced or removed the file.
    write_text(path, "[1]");
    auto seen = files::read_file(path, 1 << 20);
    ASSERT_TRUE(seen);
    std::string after;
    files::WriteOptions options;
    options.only_if_unchanged = true;
    options.last_seen = seen->stamp;
    // The hook runs inside the save, just before the replace, which is the gap where another
    // writer could slip in. It notes what that writer left: for "[1,2]" the save must fail and
    // "[1,2]" must still be there.
    options.before_replace = [&] {
      if (c.writer) c.writer();
      after = fs::exists(path) ? read_text(path) : "";
    };
    auto saved = files::write_file_atomic(path, "[9]", options);
    EXPECT_EQ(saved.has_value(), c.replaced);
    if (!c.replaced) {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(files::is_changed(saved.error()));
      EXPECT_EQ(fs::exists(path) ? read_text(path) : "", after);
    } else {
      EXPECT_EQ(read_text(path), "[9]");
    }
    // Also shows that a refused save drops its temporary file: one name is left, or none where the
    // writer removed the file.
    EXPECT_EQ(names_in(tmp.path()).size(), fs::exists(path) ? 1u : 0u);
  }

  // Nothing was there when it was read: a file made since is kept too.
  fs::remove(path);
  files::WriteOptions none;
  // With last_seen left empty, the condition reads as "there was no file", so one that has
  // appeared since counts as a change.
  none.only_if_unchanged = true;
  none.before_replace = [&] { write_text(path, "[5]"); };
  EXPECT_FALSE(files::write_file_atomic(path, "[9]", none));
  EXPECT_EQ(read_text(path), "[5]");
}

TEST(FileLock, OneHolderAtATimeAcrossProcessesAndTheKernelDropsItWithTheProcess) {
  velmora_test::TempFolder tmp;
  const auto path = tmp.path() / "count.lock";
  const pid_t child = velmora_test::hold_file_lock(path);
  ASSERT_GT(child, 0);
  // The child keeps the lock throughout, so the 20 ms run out and the error is of the Busy kind,
  // which callers can tell from a real failure.
  auto busy = files::FileLock::take(path, std::chrono::milliseconds(20));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), velmora_core::ErrorKind::Busy);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so its descriptors are closed and the lock went with them. A
  // wait of zero is therefore enough.
  auto mine = files::FileLock::take(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->held());
  // Taken again by the same process through another descriptor: a second holder is refused.
  EXPECT_FALSE(files::FileLock::take(path, std::chrono::milliseconds(0)));
}

namespace asio = boost::asio;
using namespace std::chrono_literals;


// A job that waits until the test lets it go: a share that stops answering, then answers.
struct Gate {
  std::promise<void> open;
  // Jobs take a copy of this shared future, so they can go on waiting without referring to the
  // Gate itself. It is made from the promise above and must stay declared after it.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(FileWorker, RunsJobsInOrderAndCountsWritesUntilTheyEnd) {
  Gate gate;
  std::vector<int> order;
  std::promise<void> done;
  // The count of pending writes isn't tied to one worker, so the test compares against the value
  // it started with.
  const auto before = files::pending_writes();
  {
    files::FileWorker worker("test-files");
    worker.post([opened = gate.opened, &order] {
      opened.wait();
      order.push_back(1);
    });
    // Marked as a read, this job takes its turn in the queue but isn't counted as a write.
    worker.post([&order] { order.push_back(2); }, files::FileWorker::Kind::Read);
    worker.post([&order, &done] {
      order.push_back(3);
      done.set_value();
    });
    // Three jobs are queued and two of them are writes. pending() below counts all three,
    // including the one already running.
    EXPECT_EQ(files::pending_writes(), before + 2);
    EXPECT_FALSE(files::wait_writes_done(10ms));
    EXPECT_EQ(worker.pending(), 3U);
    // The worker goes while its first job hangs: nothing waits for it, its thread runs on.
  }
  gate.open.set_value();
  // This wait also makes it safe to look at the vector, which the worker's thread has been
  // filling.
  done.get_future().wait();
  // The last job sets its promise before it returns, so it may still count as pending for a
  // moment.
  EXPECT_TRUE(files::wait_writes_done(60s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FileWorker, TellsHowLongTheRunningJobHasBeenAtIt) {
  Gate gate;
  files::FileWorker worker("test-files");
  EXPECT_FALSE(worker.running_for());
  std::promise<void> started;
  worker.post([&started, opened = gate.opened] {
    started.set_value();
    opened.wait();
  });
  // Until the job has really started it could still be sitting in the queue, and the worker would
  // have nothing running to report.
  started.get_future().wait();
  EXPECT_TRUE(worker.running_for());
  gate.open.set_value();
}

// The task's thread runs another task while the job hangs, and the wait ends at its bound.
TEST(RunWithin, AHangingJobCostsItsBoundAndNothingElse) {
  Gate gate;
  files::FileWorker worker("test-files");
  asio::io_context io;
  // The outer optional tells whether the coroutine got past its wait, the inner one whether the
  // job answered in time.
  std::optional<std::optional<int>> answer;
  int other_turns = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waited = files::run_within(
            worker,
            [opened = gate.opened] {
              opened.wait();
              return 7;
            },
            200ms, files::FileWorker::Kind::Write);
        answer = co_await std::move(waited);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          ++other_turns;
          co_await velmora_core::channel::sleep(1ms);
        }
      },
      asio::detached);
  // The gate opens only after run() returns, so run() could not return at all if the wait depended
  // on the job ending.
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(other_turns, 3);
  // The job ends later, unseen, once the share answers.
  gate.open.set_value();
  // Giving up on the answer doesn't cancel the job: as a write it stays counted until it has
  // really ended.
  EXPECT_TRUE(files::wait_writes_done(60s));
}

TEST(RunWithin, GivesTheJobsAnswerOrNoneWhenItThrew) {
  files::FileWorker worker("test-files");
  asio::io_context io;
  std::optional<int> ok;
  // Starts with a value so that an empty result at the end must have come from the failed job.
  std::optional<int> threw = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = files::run_within(worker, [] { return 42; }, 60s, files::FileWorker::Kind::Read);
        ok = co_await std::move(first);
        // The exception stays with the worker and the caller gets an empty answer, just as after a
        // timeout. The 60 s bound rules out a timeout as the cause here.
        auto second = files::run_within(
            worker, []() -> int { throw std::runtime_error("no"); }, 60s, files::FileWorker::Kind::Read);
        threw = co_await std::move(second);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ok, 42);
  EXPECT_FALSE(threw);
}

// A runtime that ended before the late answer came: the answer goes nowhere, safely.
TEST(RunWithin, AnAnswerAfterTheRuntimeEndedPostsNothing) {
  Gate gate;
  files::FileWorker worker("test-files");
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto waited = files::run_within(
              worker,
              [opened = gate.opened] {
                opened.wait();
                return std::string("late");
              },
              60s, files::FileWorker::Kind::Read);
          (void)co_await std::move(waited);
        },
        asio::detached);
    // Returns after 20 ms with the job still held at the gate. The closing brace then destroys the
    // context and the suspended coroutine before any answer exists.
    io.run_for(20ms);
  }
  gate.open.set_value();
  std::promise<void> after;
  // Jobs run in order, so once this one has run, the late job has finished and its answer has been
  // dealt with.
  worker.post([&after] { after.set_value(); }, files::FileWorker::Kind::Read);
  after.get_future().wait();
}

// An edit in place to the same size with the modification time set back is still seen.
TEST(FileStampTest, AnInPlaceEditThatKeepsItsTimeChangesTheStamp) {
  velmora_test::TempFolder tmp;
  const auto path = tmp.path() / "watchlist.json";
  files::FileStamp written;
  ASSERT_TRUE(files::write_file_atomic(path, "[\"BTC\"]", {.written = &written}));
  EXPECT_EQ(files::stamp_of(path), written);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);  // a coarse clock would give the edit the same times
  {
    // Opening with "r+" neither truncates nor replaces the file: the inode stays, and the new text
    // has the same 7 bytes as the old.
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("[\"ETH\"]", f);
    std::fclose(f);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Sets access and modification times back to the nanosecond. The file's change time can't be set
  // this way, and the call itself moves it forward.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto now = files::stamp_of(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, written.size);
  EXPECT_EQ(now->modified.tv_nsec, written.modified.tv_nsec);
  // Size and modification time match the earlier stamp, so a comparison of those two alone would
  // miss the edit.
  EXPECT_NE(*now, written);
}

}  // namespace

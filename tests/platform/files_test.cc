/*
 * Runs the platform file layer against a real file system and compares results with what the
 * standard library or a fresh read of the file shows. The tests work mainly in a scratch directory
 * of their own, so names and contents do not carry over between them. Failure checks read the
 * platform's last error straight after the failing call, because a later call may replace it. The
 * directory lookups are driven by tables of environment variables, set for one case at a time, and
 * the last test covers the clocks and the random source.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"
#include "tests/support/scoped_environment.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;

// A fresh directory under the system's temporary directory, removed with all
// its contents at the end of the test.
class ScratchDirectory {
 public:
  // mkdtemp overwrites the X characters in place and needs a terminated buffer, so the pattern is
  // copied into a vector and given its NUL by hand. On failure the path stays empty, which the
  // destructor relies on and several tests assert against.
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "platform-files-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    path_ = mkdtemp(name.data()) != nullptr ? name.data() : "";
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test program. The empty check covers a directory that could not be made.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // directory under the other.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

fs::perms Permissions(const std::string& path) {
  // perms::all covers the nine read, write and execute bits, so set-user-ID, set-group-ID and
  // sticky bits are dropped and do not disturb the exact comparisons in the tests.
  return fs::status(path).permissions() & fs::perms::all;
}

std::string ReadWhole(const std::string& path) {
  // Binary mode keeps line ends and NUL bytes as stored. A file that cannot be opened gives an
  // empty string rather than an error, so a comparison with non-empty text still catches it.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path of a file CreateUniqueFileDescriptor made.
std::string PathOf(const std::string& directory, const char* suffix) {
  std::string path = directory;
  path += "/QV2";
  // The suffix is a bare character array without a terminating NUL, so its length has to be
  // passed; appending it as a C string would read past its end.
  path.append(suffix, platform::UniqueFileSuffixLength);
  return path;
}

TEST(TempFiles, CreatedUniqueEmptyPrivateWithThePrefixAndUsable) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::set<std::string> names;
  std::vector<platform::FileHandle> files;
  // The fifty files stay open together and none is deleted, so each new name has to differ from
  // those already on disk.
  for (int i = 0; i < 50; ++i) {
    char suffix[platform::UniqueFileSuffixLength];
    platform::FileHandle file =
        platform::CreateUniqueFileDescriptor(scratch.path().c_str(), "QV2", suffix);
    ASSERT_NE(file, platform::NoFile);
    files.push_back(file);
    std::string path = PathOf(scratch.path(), suffix);
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(Permissions(path), fs::perms::owner_read | fs::perms::owner_write) << path;
    EXPECT_EQ(fs::file_size(path), 0u);
    names.insert(path);
  }
  // The set drops duplicates, so 50 entries mean 50 distinct names. The directory count then shows
  // that the calls left nothing else behind.
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 50);

  // Positional writes and reads on the one descriptor, as a recording is
  // written and re-read, at offsets of their own.
  platform::FileHandle file = files.front();
  // Nine bytes at offset 0 and five at offset 9 join without a gap into the 14 bytes "recorded
  // bytes".
  ASSERT_EQ(platform::WriteAt(file, "recorded ", 9, 0), 9);
  ASSERT_EQ(platform::WriteAt(file, "bytes", 5, 9), 5);
  char buffer[16] = {};
  // Sixteen bytes are asked for, but only 14 - 9 = 5 remain, so a read that meets the end returns
  // the shorter count.
  EXPECT_EQ(platform::ReadAt(file, buffer, sizeof buffer, 9), 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  // Going back to offset 0 after a read that ended at 14 shows that the given offset decides, not
  // where the last call stopped.
  EXPECT_EQ(platform::ReadAt(file, buffer, 3, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "rec");
  EXPECT_EQ(platform::ReadAt(file, buffer, sizeof buffer, 14), 0) << "the end of the file";
  for (platform::FileHandle f : files) EXPECT_TRUE(platform::CloseFile(f));
}

TEST(TempFiles, FailureLeavesNoNameAndTheCause) {
  // The array starts with visible leftovers so that the check of its first character proves the
  // failing call cleared it.
  char suffix[platform::UniqueFileSuffixLength] = {'s', 't', 'a', 'l', 'e', '!'};
  EXPECT_EQ(platform::CreateUniqueFileDescriptor("/nonexistent-directory-of-tests", "QV2", suffix),
            platform::NoFile);
  EXPECT_EQ(suffix[0], '\0');
  EXPECT_EQ(platform::LastError(), ENOENT);
}

TEST(TempFiles, WritesAndReadsReportFailures) {
  ScratchDirectory scratch;
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file =
      platform::CreateUniqueFileDescriptor(scratch.path().c_str(), "QV2", suffix);
  ASSERT_NE(file, platform::NoFile);
  platform::FileHandle reader =
      platform::OpenFileForReading(PathOf(scratch.path(), suffix).c_str());
  ASSERT_NE(reader, platform::NoFile);
  // A failed write reports 0 bytes stored, while a failed read further down reports -1, since 0
  // from a read already means the end of the file.
  EXPECT_EQ(platform::WriteAt(reader, "x", 1, 0), 0) << "opened for reading only";
  EXPECT_EQ(platform::LastError(), EBADF);
  EXPECT_EQ(platform::OpenFileForReading((scratch.path() + "/missing").c_str()), platform::NoFile);
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_TRUE(platform::CloseFile(reader));
  EXPECT_TRUE(platform::CloseFile(file));
  char buffer[4];
  // Nothing may be opened between the close and this read: the system could hand the same
  // descriptor number out again, and the read would then reach another file.
  EXPECT_EQ(platform::ReadAt(file, buffer, sizeof buffer, 0), -1) << "closed";
  EXPECT_FALSE(platform::CloseFile(platform::NoFile));
}

// A gathered write stores its pieces joined, at its offset, whatever their
// number or sizes (empty ones included); more pieces than the limit store
// nothing.
TEST(TempFiles, GatheredWritesStoreThePiecesJoined) {
  ScratchDirectory scratch;
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file =
      platform::CreateUniqueFileDescriptor(scratch.path().c_str(), "QV2", suffix);
  ASSERT_NE(file, platform::NoFile);
  const std::string path = PathOf(scratch.path(), suffix);
  // These four bytes show where the gathered write starts: at offset 2 it must replace "23" and
  // leave "01" alone.
  ASSERT_EQ(platform::WriteAt(file, "0123", 4, 0), 4);

  std::vector<platform::WritePiece> pieces = {{"head", 4}, {"", 0}, {"\r\n\r\n", 4}, {"body", 4}};
  // The piece lengths 4 + 0 + 4 + 4 give 12, and starting at offset 2 the file ends at 14. The
  // empty piece in the middle must neither stop the write nor count.
  EXPECT_EQ(platform::WriteAtGathered(file, pieces.data(), static_cast<int>(pieces.size()), 2), 12);
  EXPECT_EQ(ReadWhole(path), "01head\r\n\r\nbody");

  std::string expected = ReadWhole(path);
  // Exactly the limit is still accepted. Offset 14 is the current end of the file, so the new
  // bytes follow the old ones directly.
  std::vector<platform::WritePiece> many(platform::WritePieceLimit, {"x", 1});
  EXPECT_EQ(platform::WriteAtGathered(file, many.data(), platform::WritePieceLimit, 14),
            platform::WritePieceLimit);
  expected += std::string(platform::WritePieceLimit, 'x');
  EXPECT_EQ(ReadWhole(path), expected);

  many.push_back({"y", 1});
  // One piece over the limit is refused as a whole. Offset 0 makes a partial write visible,
  // because it would overwrite the "01head" at the front.
  EXPECT_EQ(platform::WriteAtGathered(file, many.data(), platform::WritePieceLimit + 1, 0), 0);
  EXPECT_EQ(platform::LastError(), EINVAL);
  EXPECT_EQ(ReadWhole(path), expected) << "nothing of a refused write is stored";
  // A count of zero is checked with a valid array, so the result of 0 comes from the count and not
  // from a missing pointer.
  EXPECT_EQ(platform::WriteAtGathered(file, pieces.data(), 0, 0), 0);
  EXPECT_TRUE(platform::CloseFile(file));
}

// A gathered write cut short in the middle of a piece returns what it
// stored, which is exactly the front of the joined pieces, and the cause.
// The size limit is the whole process's, so this runs in a child.
bool GatheredWriteCutShortKeepsItsFront(const std::string& directory) {
  // Returns a bool instead of using test assertions, because the caller turns the result into the
  // exit status of the child process.
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file =
      platform::CreateUniqueFileDescriptor(directory.c_str(), "QV2", suffix);
  if (file == platform::NoFile || !testing::LimitFileSizes(6)) return false;
  platform::WritePiece pieces[] = {{"abc", 3}, {"defg", 4}, {"hi", 2}};
  // The limit is 6 bytes and the write starts at offset 1, so 5 bytes fit: all of "abc" and then
  // "de" out of "defg". "hi" is not reached.
  bool ok = platform::WriteAtGathered(file, pieces, 3, 1) == 5;
  ok = ok && platform::LastError() == EFBIG;
  // Byte 0 was skipped by the write and reads as zero. The explicit length of 6 is needed because
  // the literal begins with a NUL and would otherwise give an empty string.
  ok = ok && ReadWhole(PathOf(directory, suffix)) == std::string("\0abcde", 6);
  return ok && platform::CloseFile(file);
}

TEST(TempFiles, AGatheredWriteCutShortReportsWhatItStored) {
  // In this style the child is a fresh start of the test program, not a bare fork that carries on
  // from the parent's state, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDirectory scratch;
  // The child's exit status carries the verdict, 0 for success, and the lowered size limit ends
  // with the child, so later tests can write large files.
  EXPECT_EXIT(std::exit(GatheredWriteCutShortKeepsItsFront(scratch.path()) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(TempFiles, FilesAreCloseOnExec) {
  ScratchDirectory scratch;
  // Taken before the three opens, so that descriptors the test program already held are left out
  // of the check.
  std::vector<platform::Socket> before = testing::OpenDescriptors();
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle written =
      platform::CreateUniqueFileDescriptor(scratch.path().c_str(), "QV2", suffix);
  ASSERT_NE(written, platform::NoFile);
  platform::FileHandle read = platform::OpenFileForReading(PathOf(scratch.path(), suffix).c_str());
  ASSERT_NE(read, platform::NoFile);
  std::FILE* stream = platform::OpenForReading(PathOf(scratch.path(), suffix).c_str());
  ASSERT_NE(stream, nullptr);
  std::vector<platform::Socket> after = testing::OpenDescriptors();
  std::vector<platform::Socket> created;
  // set_difference needs both lists in ascending order. What remains are the descriptors opened
  // since the first listing.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(created));
  // One descriptor for each of the three ways of opening. Without this count the loop below would
  // pass on an empty list.
  EXPECT_EQ(created.size(), 3u);
  for (platform::Socket fd : created) EXPECT_TRUE(testing::IsCloseOnExec(fd)) << fd;
  std::fclose(stream);
  platform::CloseFile(read);
  platform::CloseFile(written);
}

TEST(TempFiles, PositionsBeyondTwoGibibytesOnASparseFile) {
  ScratchDirectory scratch;
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file =
      platform::CreateUniqueFileDescriptor(scratch.path().c_str(), "QV2", suffix);
  ASSERT_NE(file, platform::NoFile);
  // The value is 3,221,225,489, above the 2,147,483,647 a signed 32-bit offset can hold. The cast
  // comes before the shift because 3 << 30 does not fit a 32-bit int.
  const std::int64_t far = (std::int64_t{3} << 30) + 17;  // past every 32-bit position
  ASSERT_EQ(platform::WriteAt(file, "tail", 4, far), 4);
  platform::CloseFile(file);
  std::string path = PathOf(scratch.path(), suffix);
  // Four bytes written at the far offset set the size to 3,221,225,493, though nothing was written
  // before them.
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(far + 4));

  platform::FileHandle reader = platform::OpenFileForReading(path.c_str());
  ASSERT_NE(reader, platform::NoFile);
  char buffer[8] = {};
  EXPECT_EQ(platform::ReadAt(reader, buffer, sizeof buffer, far), 4);
  EXPECT_EQ(std::string(buffer, 4), "tail");
  // The read starts two bytes before the written text, so it returns two zeros from the unwritten
  // gap and then the "t" of "tail".
  EXPECT_EQ(platform::ReadAt(reader, buffer, 3, far - 2), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("\0\0t", 3));
  platform::CloseFile(reader);
}

// A freed range keeps the file's size, reads as zeros and stops counting
// against the disk, while the bytes around it stay; where the file system
// has no holes the call says so and changes nothing.
TEST(TempFiles, AFreedRangeGivesItsStorageBackAndKeepsTheRest) {
  ScratchDirectory scratch;
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle file =
      platform::CreateUniqueFileDescriptor(scratch.path().c_str(), "QV2", suffix);
  ASSERT_NE(file, platform::NoFile);
  // One mebibyte of real data, so that the file system has storage to give back; the check on the
  // allocated bytes below confirms it was taken.
  const std::int64_t size = 1 << 20;
  const std::string data(static_cast<std::size_t>(size), 'd');
  ASSERT_EQ(platform::WriteAt(file, data.data(), data.size(), 0), size);
  const std::int64_t before = platform::AllocatedFileBytes(file);
  ASSERT_GE(before, size);

  // The range runs from 256 KiB to 768 KiB and leaves 256 KiB of data on both sides. The round
  // figures keep its ends on block boundaries for common block sizes, so whole blocks can be
  // released.
  const std::int64_t from = 256 << 10;
  const std::int64_t length = 512 << 10;
  if (!platform::FreeFileRange(file, from, length)) {
    // The error is saved before the file is closed, because closing may change it and the choice
    // between skipping and failing depends on it.
    const int error = platform::LastError();
    platform::CloseFile(file);
    if (error == ENOTSUP || error == EOPNOTSUPP) GTEST_SKIP() << "no holes on this file system";
    FAIL() << "errno " << error;
  }
  EXPECT_EQ(platform::FileSize(file), size);
  EXPECT_LE(platform::AllocatedFileBytes(file), before - length);
  // Filled with question marks, so the zeros found in the middle must have come from the read and
  // not from the buffer's initial state.
  std::string back(static_cast<std::size_t>(size), '?');
  ASSERT_EQ(platform::ReadAt(file, back.data(), back.size(), 0), size);
  EXPECT_EQ(back.substr(0, from), data.substr(0, from));
  EXPECT_EQ(back.substr(from, length), std::string(length, '\0'));
  EXPECT_EQ(back.substr(from + length), data.substr(from + length));
  // An empty range succeeds without doing anything, while a negative start is refused as an
  // invalid argument.
  EXPECT_TRUE(platform::FreeFileRange(file, 0, 0));
  EXPECT_FALSE(platform::FreeFileRange(file, -1, 10));
  EXPECT_EQ(platform::LastError(), EINVAL);
  platform::CloseFile(file);
}

TEST(TempFiles, FreeSpaceOfTheTemporaryFileSystem) {
  ScratchDirectory scratch;
  EXPECT_GT(platform::FreeSpaceBytes(scratch.path().c_str()), 0);
  // Failure is -1 and not 0, which keeps an unreadable path apart from a disk that is full.
  EXPECT_EQ(platform::FreeSpaceBytes((scratch.path() + "/missing/deeper").c_str()), -1);
  EXPECT_EQ(platform::LastError(), ENOENT);
}

TEST(TempFiles, TemporaryDirectoryRules) {
  ScratchDirectory scratch;
  std::string file = scratch.path() + "/plain-file";
  std::ofstream(file) << "x";
  // A real directory whose path is longer than 259 characters.
  std::string deep = scratch.path() + "/" + std::string(200, 'd') + "/" + std::string(100, 'e');
  // The long path is made of two names of 200 and 100 characters, since a single name is usually
  // limited to 255. It has to exist, so that its length is what rules it out.
  ASSERT_TRUE(fs::create_directories(deep));

  struct Case {
    const char* label;
    std::optional<std::string> tmpdir;  // nullopt: unset
    std::string expected;
  };
  // A value that is unset, empty, missing or not a directory falls back to /tmp, and trailing
  // slashes are cut from a usable one. An existing directory with too long a path gives the
  // current directory instead.
  const Case cases[] = {
      {"unset", std::nullopt, "/tmp"},
      {"empty", "", "/tmp"},
      {"a directory", scratch.path(), scratch.path()},
      {"trailing slashes", scratch.path() + "//", scratch.path()},
      {"missing", "/nonexistent-directory-of-tests", "/tmp"},
      {"a plain file", file, "/tmp"},
      {"too long", deep, "."},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
    EXPECT_EQ(platform::TempDirectory(), c.expected) << c.label;
  }
}

TEST(Files, ReadFirstLineTable) {
  ScratchDirectory scratch;
  struct Case {
    std::string content;
    std::string line;
  };
  // A carriage return before the line feed is dropped with it, and a last line without an end
  // still counts. An empty file is a success with an empty line, and a NUL is ordinary content,
  // hence the explicit lengths 11 and 10.
  const Case cases[] = {
      {"abcdefghijk\nsecond line\n", "abcdefghijk"},
      {"crlf ended\r\nnext", "crlf ended"},
      {"no line end", "no line end"},
      {"\nafter an empty line", ""},
      {"", ""},
      {std::string("nul\0inside\n", 11), std::string("nul\0inside", 10)},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string path = scratch.path() + "/line" + std::to_string(index++);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(path, std::ios::binary) << c.content;
    // The old value must be replaced even where the expected line is empty; appending to it or
    // leaving it untouched would show up here.
    std::string line = "stale";
    EXPECT_TRUE(platform::ReadFirstLine(path.c_str(), &line)) << path;
    EXPECT_EQ(line, c.line) << path;
  }
  std::string line;
  EXPECT_FALSE(platform::ReadFirstLine((scratch.path() + "/missing").c_str(), &line));
  EXPECT_EQ(platform::LastError(), ENOENT);
}

TEST(Files, MakeDirectoriesCreatesPrivateParentsAndAcceptsExistingOnes) {
  ScratchDirectory scratch;
  std::string leaf = scratch.path() + "/state/internet-proxy/deeper";
  ASSERT_TRUE(platform::MakeDirectories(leaf));
  EXPECT_TRUE(platform::IsDirectory(leaf.c_str()));
  // Parents made on the way get the same owner-only mode as the leaf, so the upper levels are not
  // left open to other users.
  EXPECT_EQ(Permissions(scratch.path() + "/state"), fs::perms::owner_all);
  EXPECT_EQ(Permissions(leaf), fs::perms::owner_all);
  EXPECT_TRUE(platform::MakeDirectories(leaf));
  EXPECT_TRUE(platform::MakeDirectories(leaf + "/"));

  std::string file = scratch.path() + "/a-file";
  std::ofstream(file) << "x";
  // A plain file blocks the path both as a parent and as the final name: that something exists
  // there is not enough, it has to be a directory.
  EXPECT_FALSE(platform::MakeDirectories(file + "/below"));
  EXPECT_FALSE(platform::MakeDirectories(file));
  EXPECT_FALSE(platform::IsDirectory(file.c_str()));
}

TEST(Files, WriteNewPrivateFileNeverReplacesOne) {
  ScratchDirectory scratch;
  std::string path = scratch.path() + "/signing-key";
  ASSERT_TRUE(platform::WriteNewPrivateFile(path, "Abc123xyz90\n"));
  EXPECT_EQ(ReadWhole(path), "Abc123xyz90\n");
  EXPECT_EQ(Permissions(path), fs::perms::owner_read | fs::perms::owner_write);

  // The second call fails with EEXIST, and the content is read again to show that the file was not
  // emptied before the refusal.
  EXPECT_FALSE(platform::WriteNewPrivateFile(path, "replacement"));
  EXPECT_EQ(platform::LastError(), EEXIST);
  EXPECT_EQ(ReadWhole(path), "Abc123xyz90\n");

  // Missing parent directories are not created here; a caller has to make them first, for example
  // with MakeDirectories.
  EXPECT_FALSE(platform::WriteNewPrivateFile(scratch.path() + "/missing/key", "x"));
  EXPECT_EQ(platform::LastError(), ENOENT);
}

// Unset variables are written as nullopt, so that "set but empty" is a case
// of its own.
struct DirectoryVariables {
  std::optional<std::string> state;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
};

TEST(ServiceDirectories, StateDirectoryLookupOrder) {
  struct Case {
    const char* label;
    DirectoryVariables variables;
    std::string expected;
  };
  // STATE_DIRECTORY is used as it stands, up to its first colon, while the application name is
  // added to the other two, with .local/state in between for HOME. An empty variable counts as
  // unset, but ":/var/lib/other" is not empty and so ends the search with no directory.
  const Case cases[] = {
      {"nothing set", {std::nullopt, std::nullopt, std::nullopt}, ""},
      {"everything empty", {"", "", ""}, ""},
      {"home", {std::nullopt, std::nullopt, "/home/u"}, "/home/u/.local/state/app"},
      {"empty xdg falls through", {std::nullopt, "", "/home/u"}, "/home/u/.local/state/app"},
      {"xdg before home", {std::nullopt, "/xdg", "/home/u"}, "/xdg/app"},
      {"empty state falls through", {"", "/xdg", "/home/u"}, "/xdg/app"},
      {"state before all", {"/var/lib/app", "/xdg", "/home/u"}, "/var/lib/app"},
      {"first of several", {"/var/lib/app:/var/lib/other", std::nullopt, "/h"}, "/var/lib/app"},
      // A set variable decides, even when its first path is empty.
      {"empty first path", {":/var/lib/other", "/xdg", "/home/u"}, ""},
  };
  for (const Case& c : cases) {
    const DirectoryVariables& v = c.variables;
    // All three variables are set or cleared for every case, so that values from the machine
    // running the test cannot decide the result.
    ScopedEnvironment state("STATE_DIRECTORY", v.state ? v.state->c_str() : nullptr);
    ScopedEnvironment xdg("XDG_STATE_HOME", v.xdg ? v.xdg->c_str() : nullptr);
    ScopedEnvironment home("HOME", v.home ? v.home->c_str() : nullptr);
    EXPECT_EQ(platform::StateDirectory("app"), c.expected) << c.label;
  }
}

// The settings named to an operator are exactly the ones that give a place.
TEST(ServiceDirectories, EachNamedSettingGivesAStateDirectory) {
  const std::string settings = platform::StateDirectorySettings();
  EXPECT_EQ(settings, "STATE_DIRECTORY, XDG_STATE_HOME or HOME");
  ScopedEnvironment state("STATE_DIRECTORY", nullptr);
  ScopedEnvironment xdg("XDG_STATE_HOME", nullptr);
  ScopedEnvironment home("HOME", nullptr);
  // With none of the three set there is no directory, so a non-empty answer in the loop below must
  // come from the one variable set there.
  ASSERT_EQ(platform::StateDirectory("app"), "");
  std::string names = settings;
  // Turns "A, B or C" into "A, B, C", so that one separator is enough for the split.
  names.replace(names.rfind(" or "), 4, ", ");
  std::vector<std::string> named;
  // For the last name find returns npos, which min cuts to the length. The 37 characters give
  // starts at 0, 17 and 33; the next start is 37 + 2 = 39, past the end, and the loop stops.
  for (std::size_t start = 0, end; start <= names.size(); start = end + 2) {
    end = std::min(names.find(", ", start), names.size());
    named.push_back(names.substr(start, end - start));
  }
  EXPECT_EQ(named.size(), 3u);
  for (const std::string& name : named) {
    // Lives for one pass of the loop, so each name is tried on its own and cannot lean on another.
    ScopedEnvironment one(name.c_str(), "/somewhere");
    EXPECT_NE(platform::StateDirectory("app"), "") << name;
  }
}

TEST(ServiceDirectories, CredentialsDirectory) {
  struct Case {
    std::optional<std::string> variable;
    std::string expected;
  };
  // Unset and empty give the same empty answer, and a set value comes back unchanged with no
  // application name added.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"/run/credentials/internet-proxy.service", "/run/credentials/internet-proxy.service"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment credentials("CREDENTIALS_DIRECTORY",
                                  c.variable ? c.variable->c_str() : nullptr);
    EXPECT_EQ(platform::CredentialsDirectory(), c.expected) << c.variable.value_or("(unset)");
  }
}

// An append-only file is made readable by its owner and group at most,
// close-on-exec, and every write lands at the end as the file then stands,
// whoever else wrote to it meanwhile; an existing file keeps its mode.
TEST(AppendFiles, CreatedForOwnerAndGroupAndWrittenAtTheEnd) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/access.log";
  platform::FileHandle file = platform::OpenAppendFile(path.c_str());
  ASSERT_NE(file, platform::NoFile);
  EXPECT_TRUE(testing::IsCloseOnExec(file));
  fs::perms mode = Permissions(path);
  // First, no bit outside owner read and write and group read may be set; then both owner bits
  // must be. Group read is not demanded, because the process's umask may take it away.
  EXPECT_EQ(mode & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read),
            fs::perms::none);
  EXPECT_EQ(mode & (fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(platform::AppendToFile(file, "one\n", 4), 4u);
  { std::ofstream(path, std::ios::app) << "other\n"; }
  platform::FileHandle second = platform::OpenAppendFile(path.c_str());
  ASSERT_NE(second, platform::NoFile);
  EXPECT_EQ(platform::AppendToFile(second, "two\n", 4), 4u);
  // The first handle last wrote when the file had 4 bytes, and 10 more have arrived since. Writing
  // at a remembered position would overwrite "other", which the final content rules out.
  EXPECT_EQ(platform::AppendToFile(file, "three\n", 6), 6u);
  EXPECT_EQ(platform::AppendToFile(file, "", 0), 0u);
  EXPECT_TRUE(platform::CloseFile(second));
  EXPECT_TRUE(platform::CloseFile(file));
  EXPECT_EQ(ReadWhole(path), "one\nother\ntwo\nthree\n");

  // The mode is narrowed to owner-only and the file opened again, to show that opening does not
  // put group read back.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  file = platform::OpenAppendFile(path.c_str());
  ASSERT_NE(file, platform::NoFile);
  EXPECT_TRUE(platform::CloseFile(file));
  EXPECT_EQ(Permissions(path), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AppendFiles, FailuresGiveTheirError) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Clears any error from earlier work, so that the ENOENT below has to come from this failed
  // open.
  platform::SetLastError(0);
  EXPECT_EQ(platform::OpenAppendFile((scratch.path() + "/missing/access.log").c_str()),
            platform::NoFile);
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_EQ(platform::OpenAppendFile(scratch.path().c_str()), platform::NoFile);
  EXPECT_EQ(platform::LastError(), EISDIR);
  EXPECT_EQ(platform::AppendToFile(platform::NoFile, "x", 1), 0u);
  EXPECT_EQ(platform::LastError(), EBADF);
  // A device that is always full takes nothing.
  platform::FileHandle full = platform::OpenAppendFile("/dev/full");
  ASSERT_NE(full, platform::NoFile);
  // Opening the device works and the failure comes with the write, which reports nothing stored
  // and the full-disk error.
  EXPECT_EQ(platform::AppendToFile(full, "line\n", 5), 0u);
  EXPECT_EQ(platform::LastError(), ENOSPC);
  EXPECT_TRUE(platform::CloseFile(full));
  EXPECT_FALSE(platform::CloseFile(platform::NoFile));
}

TEST(Files, ClockAndRandomSource) {
  std::int64_t now = platform::NowSeconds();
  // One second of difference is allowed because the second may turn over between the two clock
  // readings.
  EXPECT_LE(std::llabs(now - static_cast<std::int64_t>(std::time(nullptr))), 1);
  EXPECT_LE(std::llabs(platform::NowMilliseconds() / 1000 - platform::NowSeconds()), 1);
  std::int64_t steady = platform::SteadyMilliseconds();
  platform::SleepMilliseconds(20);
  std::int64_t later = platform::SteadyMilliseconds();
  EXPECT_GE(later - steady, 20);
  // The lower bound is the promise of the sleep. The upper one is loose on purpose, since a busy
  // machine may wake the thread late, and it still catches a clock counting in a finer unit.
  EXPECT_LT(later - steady, 5000);

  std::vector<unsigned char> first(64), second(64);
  ASSERT_TRUE(platform::FillRandom(first.data(), first.size()));
  ASSERT_TRUE(platform::FillRandom(second.data(), second.size()));
  // Two independent 64-byte fills agree with a chance of 1 in 2 to the power 512, so equal buffers
  // mean the source repeats itself or wrote nothing.
  EXPECT_NE(first, second);
  // Four mebibytes, zeroed first, are more than the system may deliver in one request, so a byte
  // other than zero near the end shows that filling went on to there.
  std::vector<unsigned char> large(4 << 20, 0);
  ASSERT_TRUE(platform::FillRandom(large.data(), large.size()));
  // The last kilobyte was filled too, not only a first partial read.
  EXPECT_TRUE(std::any_of(large.end() - 1024, large.end(), [](unsigned char b) { return b; }));
}

}  // namespace
}  // namespace inetproxy

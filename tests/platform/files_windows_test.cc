// The Windows file backend where it differs from Linux: deleting a file
// that is still open, the state directory of a run from a console, and a
// private file that is never replaced.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/scoped_environment.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "files-windows-XXXXXX").string();
    path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string path;
};

// A replay still reads an expired recording while the store deletes it: the
// name goes at once (a new recording may take it), the reader reads on.
TEST(WindowsFiles, AnOpenRecordingIsDeletedAndStillReadable) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle writer =
      platform::CreateUniqueFileDescriptor(scratch.path.c_str(), "QV2", suffix);
  ASSERT_NE(writer, platform::NoFile);
  const std::string path = scratch.path + "/QV2" + std::string(suffix, sizeof suffix);
  ASSERT_EQ(platform::WriteAt(writer, "recorded bytes", 14, 0), 14);
  platform::FileHandle reader = platform::OpenFileForReading(path.c_str());
  ASSERT_NE(reader, platform::NoFile);

  ASSERT_TRUE(platform::RemoveFile(path.c_str())) << platform::LastError();
  EXPECT_FALSE(fs::exists(path)) << "the name is gone while the file is open";
  // Where the system cannot take the name of an open file away, the file
  // waits for its last close under a name no recording can have.
  for (const auto& entry : fs::directory_iterator(scratch.path)) {
    EXPECT_NE(entry.path().filename().string().rfind("QV2", 0), 0u) << entry.path().string();
  }
  char buffer[32] = {};
  EXPECT_EQ(platform::ReadAt(reader, buffer, sizeof buffer, 0), 14);
  EXPECT_EQ(std::string(buffer, 14), "recorded bytes");
  EXPECT_EQ(platform::WriteAt(writer, "!", 1, 14), 1) << "the fetch may still write";
  EXPECT_EQ(platform::ReadAt(reader, buffer, sizeof buffer, 14), 1);

  EXPECT_EQ(platform::OpenFileForReading(path.c_str()), platform::NoFile);
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_TRUE(platform::CloseFile(reader));
  EXPECT_TRUE(platform::CloseFile(writer));
  EXPECT_TRUE(fs::is_empty(scratch.path)) << "the last close freed the file";
  EXPECT_FALSE(platform::RemoveFile(path.c_str()));
  EXPECT_EQ(platform::LastError(), ENOENT);
}

TEST(WindowsFiles, StateDirectoryOfAConsoleRunIsUnderLocalAppData) {
  {
    ScopedEnvironment local("LOCALAPPDATA", "C:\\Users\\someone\\AppData\\Local\\");
    EXPECT_EQ(platform::StateDirectory("internet-proxy"),
              "C:\\Users\\someone\\AppData\\Local\\Internet Proxy");
  }
  ScopedEnvironment none("LOCALAPPDATA", nullptr);
  EXPECT_EQ(platform::StateDirectory("internet-proxy"), "");
  EXPECT_STREQ(platform::StateDirectorySettings(), "LOCALAPPDATA");
}

TEST(WindowsFiles, APrivateFileIsWrittenWholeAndNeverReplaced) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string directory = scratch.path + "\\Internet Proxy\\deeper";
  ASSERT_TRUE(platform::MakeDirectories(directory)) << platform::LastError();
  ASSERT_TRUE(platform::MakeDirectories(directory)) << "an existing one is accepted";
  const std::string path = directory + "\\signing-key";
  ASSERT_TRUE(platform::WriteNewPrivateFile(path, "abcdefghijk\n")) << platform::LastError();
  EXPECT_FALSE(platform::WriteNewPrivateFile(path, "other\n"));
  EXPECT_EQ(platform::LastError(), EEXIST);
  std::string line;
  ASSERT_TRUE(platform::ReadFirstLine(path.c_str(), &line));
  EXPECT_EQ(line, "abcdefghijk");
}

// The process's own recording directory: while its object holds the lock,
// a sweep leaves it; once released (the process gone), the next sweep
// removes it with what it holds. Its own removal takes it whole once its
// recordings are closed (a file still open keeps its entry where the system
// has no POSIX deletion, as under Wine, and the directory with it).
TEST(WindowsFiles, AnOwnDirectoryIsLeftWhileHeldAndSweptOnceReleased) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  const char* const prefix = "internet-proxy-";
  std::string left;
  {
    platform::OwnDirectory own;
    ASSERT_TRUE(own.Create(scratch.path, prefix)) << platform::LastError();
    left = own.Path();
    std::ofstream(left + "/QV2aaaaaa") << "bytes";
    EXPECT_EQ(platform::RemoveAbandonedDirectories(scratch.path, prefix), 0);
    EXPECT_TRUE(fs::exists(left + "/QV2aaaaaa")) << "its lock is held";
  }
  EXPECT_EQ(platform::RemoveAbandonedDirectories(scratch.path, prefix), 1);
  EXPECT_FALSE(fs::exists(left));

  platform::OwnDirectory own;
  ASSERT_TRUE(own.Create(scratch.path, prefix)) << platform::LastError();
  const std::string path = own.Path();
  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle closed = platform::CreateUniqueFileDescriptor(path.c_str(), "QV2", suffix);
  ASSERT_NE(closed, platform::NoFile);
  EXPECT_TRUE(platform::CloseFile(closed));
  EXPECT_TRUE(own.Remove()) << platform::LastError();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(scratch.path));
}

}  // namespace
}  // namespace inetproxy

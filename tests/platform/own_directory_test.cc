// The process's own directory under the temporary directory, and the start's
// removal of the ones that dead processes left: real directories, links and
// locks in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;

constexpr char Prefix[] = "internet-proxy-";

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "own-directory-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path;
};

void Touch(const std::string& path) {
  std::ofstream(path) << "bytes";
}

// A directory as a process killed with recordings in it leaves one: its lock
// released, its files there.
std::string LeftByADeadProcess(const std::string& parent) {
  platform::OwnDirectory own;
  EXPECT_TRUE(own.Create(parent, Prefix));
  Touch(own.Path() + "/QV2aaaaaa");
  Touch(own.Path() + "/QV2bbbbbb");
  return own.Path();
}

TEST(OwnDirectory, PrivateLockedNamedForItsProcessAndRemovedWhole) {
  Scratch scratch;
  Scratch elsewhere;
  ASSERT_FALSE(scratch.path.empty());
  std::vector<platform::Socket> before = testing::OpenDescriptors();
  platform::OwnDirectory own;
  ASSERT_TRUE(own.Create(scratch.path, Prefix));
  const std::string path = own.Path();
  EXPECT_EQ(fs::path(path).parent_path(), scratch.path);
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.rfind(Prefix + std::to_string(getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(path + "/lock"));
  std::vector<platform::Socket> after = testing::OpenDescriptors();
  std::vector<platform::Socket> created;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(created));
  EXPECT_EQ(created.size(), 2u) << "the directory and its lock";
  for (platform::Socket fd : created) EXPECT_TRUE(testing::IsCloseOnExec(fd)) << fd;
  EXPECT_FALSE(own.Create(scratch.path, Prefix)) << "one directory per object";

  // A link inside goes as a link; what it points to stays.
  Touch(elsewhere.path + "/target");
  fs::create_symlink(elsewhere.path + "/target", path + "/QV2link");
  fs::create_symlink(elsewhere.path, path + "/QV2dirlink");
  Touch(path + "/QV2cccccc");
  EXPECT_EQ(platform::RemoveAbandonedDirectories(scratch.path, Prefix), 0) << "its lock is held";
  EXPECT_TRUE(own.Remove());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(own.Path().empty());
  EXPECT_TRUE(fs::exists(elsewhere.path + "/target"));
  EXPECT_EQ(testing::OpenDescriptors(), before) << "the lock is released";
}

// Files are created, opened and deleted through the directory the object
// holds, never through its path: a directory renamed away with a link put
// under its name still gets the new files, and nothing lands where the link
// leads. No call follows a link or opens anything but a plain file.
TEST(OwnDirectory, FilesGoThroughTheHeldDirectoryAndNeverFollowALink) {
  Scratch scratch;
  Scratch elsewhere;
  ASSERT_FALSE(scratch.path.empty());
  platform::OwnDirectory own;
  ASSERT_TRUE(own.Create(scratch.path, Prefix));
  const std::string path = own.Path();
  const std::string away = scratch.path + "/away";
  ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
  fs::create_symlink(elsewhere.path, path);

  char suffix[platform::UniqueFileSuffixLength];
  platform::FileHandle created = own.CreateFileIn("QV2", suffix);
  ASSERT_NE(created, platform::NoFile) << platform::LastError();
  const std::string name = "QV2" + std::string(suffix, sizeof suffix);
  EXPECT_TRUE(fs::is_regular_file(away + "/" + name));
  EXPECT_TRUE(fs::is_empty(elsewhere.path)) << "nothing lands where the link leads";
  EXPECT_EQ(fs::status(away + "/" + name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(testing::IsCloseOnExec(static_cast<platform::Socket>(created)));
  ASSERT_EQ(platform::WriteAt(created, "bytes", 5, 0), 5);

  platform::FileHandle opened = own.OpenFileInForReading(name.c_str());
  ASSERT_NE(opened, platform::NoFile) << platform::LastError();
  platform::FileIdentity a;
  platform::FileIdentity b;
  ASSERT_TRUE(platform::IdentifyFile(created, &a));
  ASSERT_TRUE(platform::IdentifyFile(opened, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(platform::FileSize(opened), 5);
  EXPECT_TRUE(testing::IsCloseOnExec(static_cast<platform::Socket>(opened)));
  platform::CloseFile(opened);

  // What may stand under a name, and what opening it gives.
  Touch(elsewhere.path + "/target");
  fs::create_symlink(elsewhere.path + "/target", away + "/QV2link");
  fs::create_directory(away + "/QV2dir");
  ASSERT_EQ(mkfifo((away + "/QV2pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    int error;
  } refused[] = {{"QV2missing", ENOENT}, {"QV2link", ELOOP}, {"QV2dir", ELOOP}, {"QV2pipe", ELOOP}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own.OpenFileInForReading(c.name), platform::NoFile);
    EXPECT_EQ(platform::LastError(), c.error);
  }

  // A link is deleted as a link; a file by its name in the held directory.
  EXPECT_TRUE(own.RemoveFileIn("QV2link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(away + "/QV2link")));
  EXPECT_TRUE(fs::exists(elsewhere.path + "/target"));
  EXPECT_TRUE(own.RemoveFileIn(name.c_str()));
  EXPECT_FALSE(fs::exists(away + "/" + name));
  EXPECT_FALSE(own.RemoveFileIn(name.c_str()));
  EXPECT_EQ(platform::LastError(), ENOENT);
  platform::CloseFile(created);

  fs::remove(path);
  fs::remove(away + "/QV2dir");
  ASSERT_EQ(std::rename(away.c_str(), path.c_str()), 0);
  EXPECT_TRUE(own.Remove());
}

// What the start's sweep finds in the temporary directory, and what stays.
TEST(OwnDirectory, TheSweepRemovesOnlyWhatDeadProcessesOfThisUserLeft) {
  Scratch scratch;
  Scratch elsewhere;
  ASSERT_FALSE(scratch.path.empty());
  const std::string& parent = scratch.path;

  platform::OwnDirectory live;
  ASSERT_TRUE(live.Create(parent, Prefix));
  Touch(live.Path() + "/QV2live00");

  const std::string dead = LeftByADeadProcess(parent);
  Touch(elsewhere.path + "/outside");
  fs::create_symlink(elsewhere.path + "/outside", dead + "/QV2link");

  const std::string deadElsewhere = LeftByADeadProcess(elsewhere.path);
  const std::string link = parent + "/" + Prefix + "4242-link00";
  fs::create_symlink(deadElsewhere, link);

  const std::string another = LeftByADeadProcess(parent);
  const bool anotherUser = chown(another.c_str(), 65534, 65534) == 0;

  const std::string emptyWithoutLock = parent + "/" + Prefix + "4243-empty0";
  fs::create_directory(emptyWithoutLock);
  const std::string filledWithoutLock = parent + "/" + Prefix + "4244-unlock";
  fs::create_directory(filledWithoutLock);
  Touch(filledWithoutLock + "/QV2kept00");

  const std::string notOurs = parent + "/other-name";
  fs::rename(LeftByADeadProcess(parent), notOurs);
  // Names that merely begin with the prefix belong to somebody else, even
  // empty and without a lock.
  std::vector<std::string> othersWithThePrefix;
  for (const char* name : {"service-123", "4245-abc", "4246-abcdefg", "-abcdef", "4247_abcdef",
                           "4248-abc.ef", "12345678901-abcdef"}) {
    othersWithThePrefix.push_back(parent + "/" + Prefix + name);
    fs::create_directory(othersWithThePrefix.back());
  }

  const struct Case {
    const char* what;
    std::string path;
    bool stays;
  } cases[] = {
      {"a live process's directory", live.Path() + "/QV2live00", true},
      {"a dead process's directory", dead, false},
      {"what a link inside a dead one points to", elsewhere.path + "/outside", true},
      {"a link named like ours", link, true},
      {"the directory that link points to", deadElsewhere + "/QV2aaaaaa", true},
      {"an empty directory without a lock (one being born)", emptyWithoutLock, false},
      {"a directory without a lock that holds something", filledWithoutLock + "/QV2kept00", true},
      {"a directory of another name", notOurs + "/QV2aaaaaa", true},
  };
  const int expected = 2 + (anotherUser ? 0 : 1);
  EXPECT_EQ(platform::RemoveAbandonedDirectories(parent, Prefix), expected);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays) << c.what;
  }
  for (const std::string& path : othersWithThePrefix) {
    EXPECT_TRUE(fs::exists(path)) << "another program's directory " << path;
  }
  if (anotherUser) {
    EXPECT_TRUE(fs::exists(another + "/QV2aaaaaa")) << "another user's directory";
  }
}

}  // namespace
}  // namespace inetproxy

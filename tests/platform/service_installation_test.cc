// The service entry's steps one by one, against a private unit directory and
// a stand-in systemctl that is the only command on PATH: it logs its
// arguments and fails for the verbs a test names.
#include "platform/service_installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/scoped_environment.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testing::ScopedEnvironment;

// The tests spell "test-service" out again in the unit path, the expected systemctl calls and the
// unit text, so a new value here has to be carried into all of those.
constexpr const char* Name = "test-service";

// A file that does not exist reads as an empty string: the stream stays closed and the iterators
// meet at once. TakeLog() relies on this when no command has run.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the content is flushed and the file closed before the next
// statement, which may already run or read it.
void WriteWhole(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class ServiceInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // create_directory() returns false for a directory that already exists, so `root` only ever
    // names one made here. TearDown() deletes it with everything in it, which is why an existing
    // directory must not be adopted.
    for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("platform-service-" + std::to_string(random()));
      std::error_code error;
      if (fs::create_directory(candidate, error)) root = candidate;
    }
    // A fatal failure here skips the test body, but TearDown() still runs, hence its own check for
    // an empty `root`.
    ASSERT_FALSE(root.empty());
    unitDirectory = root / "units";
    fs::create_directory(unitDirectory);
    fs::create_directory(root / "bin");
    unitPath = unitDirectory / "test-service.service";
    WriteStandIn({});
    unitDirectoryVariable.emplace("INTERNET_PROXY_UNIT_DIR", unitDirectory.c_str());
    pathVariable.emplace("PATH", (root / "bin").c_str());
  }

  void TearDown() override {
    pathVariable.reset();
    unitDirectoryVariable.reset();
    std::error_code error;
    if (!root.empty()) fs::remove_all(root, error);
  }

  // The stand-in exits 1 when its first argument is one of `failing`.
  void WriteStandIn(const Lines& failing) {
    // "$*" joins the arguments with blanks, so each call becomes one log line, such as "enable
    // test-service.service". The line is written before the verb is checked, so a call that fails
    // is logged too.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (root / "log").string() + "'\n";
    for (const std::string& verb : failing) script += "[ \"$1\" = '" + verb + "' ] && exit 1\n";
    script += "exit 0\n";
    WriteWhole(root / "bin" / "systemctl", script);
    fs::permissions(root / "bin" / "systemctl", fs::perms::owner_all, fs::perm_options::replace);
  }

  // Reading also deletes the log, so each call returns just what ran since the one before. A test
  // can thus check step by step, or call it merely to drop calls it does not care about.
  Lines TakeLog() {
    Lines calls;
    std::istringstream log(ReadWhole(root / "log"));
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    std::error_code error;
    fs::remove(root / "log", error);
    return calls;
  }

  // `bindsPrivilegedPort` and `descriptorLimit` keep their defaults here; the test of what the
  // unit grants sets them itself.
  platform::ServiceDefinition Definition(const std::string& program = "/opt/test/program") {
    platform::ServiceDefinition service;
    service.name = Name;
    service.displayName = "Test Service";
    service.program = program;
    service.argumentTail = "-p8000";
    return service;
  }

  fs::path root;
  fs::path unitDirectory;
  fs::path unitPath;
  // Optional because the values depend on `root`, which is known only once SetUp() has run, and
  // because TearDown() ends the overrides before it deletes the directories they name.
  std::optional<ScopedEnvironment> unitDirectoryVariable;
  std::optional<ScopedEnvironment> pathVariable;
};

TEST_F(ServiceInstallationTest, InstallStartRemoveFinish) {
  EXPECT_EQ(platform::ServiceEntryName(Name), "test-service.service");
  EXPECT_FALSE(platform::IsServiceInstalled(Name));

  ASSERT_TRUE(platform::InstallService(Definition()));
  EXPECT_TRUE(platform::IsServiceInstalled(Name));
  // The parentheses around the list are needed: the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(TakeLog(), (Lines{"daemon-reload", "enable test-service.service"}));
  // The whole text is compared, so a line added, dropped or moved in the generated unit fails here
  // and the expected text must change with it.
  EXPECT_EQ(ReadWhole(unitPath),
            "[Unit]\n"
            "Description=Test Service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/test/program\" -p8000\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "DynamicUser=yes\n"
            "StateDirectory=test-service\n"
            "StateDirectoryMode=0700\n"
            "LogsDirectory=test-service\n"
            "LogsDirectoryMode=0750\n"
            "UMask=0077\n"
            "LimitNOFILE=524288\n"
            "CapabilityBoundingSet=\n"
            "PrivateUsers=yes\n"
            "NoNewPrivileges=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "PrivateMounts=yes\n"
            "DevicePolicy=closed\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged\n"
            "SystemCallErrorNumber=EPERM\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // Compared without a mask, so a set-id or sticky bit would fail as well as a wrong read or write
  // bit.
  EXPECT_EQ(fs::status(unitPath).permissions(), fs::perms(0644));

  EXPECT_TRUE(platform::StartService(Name));
  EXPECT_EQ(TakeLog(), Lines{"start --no-block test-service.service"});

  ASSERT_TRUE(platform::RemoveService(Name));
  EXPECT_FALSE(fs::exists(unitPath));
  EXPECT_FALSE(platform::IsServiceInstalled(Name));
  // Removal itself does not reload the service manager; the reload appears in the log only after
  // FinishServiceRemoval().
  EXPECT_EQ(TakeLog(),
            (Lines{"stop --no-block test-service.service", "disable test-service.service"}));

  // A value set beforehand shows that success leaves the string unwritten, not merely empty.
  std::string failedStep = "untouched";
  EXPECT_TRUE(platform::FinishServiceRemoval(Name, &failedStep));
  EXPECT_EQ(failedStep, "untouched");
  EXPECT_EQ(TakeLog(), Lines{"daemon-reload"});
}

// What the unit grants depends on the service: the one capability only for a
// privileged port (and then no user namespace of its own, inside which the
// capability would not reach the host's network), a descriptor limit within
// what the kernel allows, home directories read-only only for a program that
// lies in one.
TEST_F(ServiceInstallationTest, TheUnitGrantsWhatTheServiceNeedsAndNoMore) {
  struct Case {
    const char* label;
    bool privileged;
    std::int64_t descriptors;
    std::string program;
    Lines present;
    Lines absent;
  };
  // A descriptor count of 0 yields the default 524288, 600064 is above it and passes unchanged,
  // and 3000064 is cut to 1048576. "/homestead/program" shares its first letters with "/home" but
  // not the whole path component, so it keeps the stricter setting.
  const Case cases[] = {
      {"privileged port",
       true,
       0,
       "/opt/test/program",
       {"CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
        "LimitNOFILE=524288", "ProtectHome=yes"},
       {"PrivateUsers=yes", "CapabilityBoundingSet="}},
      {"unprivileged port",
       false,
       0,
       "/opt/test/program",
       {"CapabilityBoundingSet=", "PrivateUsers=yes"},
       {"AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"}},
      {"cap above the default limit",
       false,
       600064,
       "/opt/test/program",
       {"LimitNOFILE=600064"},
       {}},
      {"cap above the kernel's ceiling",
       false,
       3000064,
       "/opt/test/program",
       {"LimitNOFILE=1048576"},
       {}},
      {"program in a home directory",
       false,
       0,
       "/home/someone/bin/program",
       {"ProtectHome=read-only"},
       {"ProtectHome=yes"}},
      {"program in root's home", false, 0, "/root/program", {"ProtectHome=read-only"}, {}},
      {"a name that merely begins like one",
       false,
       0,
       "/homestead/program",
       {"ProtectHome=yes"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::ServiceDefinition service = Definition(c.program);
    service.bindsPrivilegedPort = c.privileged;
    service.descriptorLimit = c.descriptors;
    ASSERT_TRUE(platform::InstallService(service));
    Lines lines;
    std::istringstream unit(ReadWhole(unitPath));
    for (std::string line; std::getline(unit, line);) lines.push_back(line);
    for (const std::string& line : c.present) {
      // Whole lines are compared, so "CapabilityBoundingSet=" does not match the line that goes on
      // with a capability name; the privileged case can demand one and forbid the other.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 0) << line;
    }
    // The next case installs under the same name, and an existing unit would make that fail with
    // EEXIST.
    ASSERT_TRUE(fs::remove(unitPath));
    TakeLog();
  }
}

// Each system names its own stop and event destination to a person.
TEST(ServiceUsageNotesTest, NameTheSystemsOwnStopAndEvents) {
  platform::UsageNotes notes = platform::ServiceUsageNotes(Name);
  EXPECT_STREQ(notes.foregroundStop, "SIGTERM, SIGINT or SIGHUP");
  EXPECT_EQ(notes.serviceStop, "systemctl stop test-service.service");
  // Only the word is required, so the rest of the phrase may be reworded freely.
  EXPECT_NE(std::string(notes.eventDestination).find("journal"), std::string::npos);
}

// Nothing is written or run when the entry cannot be created, and the cause
// is left in LastError() in the numbering of <cerrno>.
TEST_F(ServiceInstallationTest, InstallFailuresBeforeAnythingRuns) {
  // A plain file used as a path component is what produces ENOTDIR below, as opposed to ENOENT for
  // a name that is absent.
  WriteWhole(root / "plain", "");
  struct Case {
    const char* label;
    std::string unitDirectory;  // empty: the private one
    std::string program;
    bool unitExists;
    int error;
  };
  const Case cases[] = {
      {"unit exists", "", "/opt/test/program", true, EEXIST},
      {"no unit directory", (root / "missing").string(), "/opt/test/program", false, ENOENT},
      {"directory under a file", (root / "plain" / "units").string(), "/opt/test/program", false,
       ENOTDIR},
      {"quote in the program path", "", "/opt/te\"st/program", false, EINVAL},
      {"line end in the program path", "", "/opt/te\nst/program", false, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Overrides the fixture's variable for this one case and ends with the loop body.
    ScopedEnvironment directory("INTERNET_PROXY_UNIT_DIR", c.unitDirectory.empty()
                                                               ? unitDirectory.c_str()
                                                               : c.unitDirectory.c_str());
    if (c.unitExists) WriteWhole(unitPath, "kept as it is\n");
    EXPECT_FALSE(platform::InstallService(Definition(c.program)));
    EXPECT_EQ(platform::LastError(), c.error);
    EXPECT_TRUE(TakeLog().empty());
    if (c.unitExists) {
      EXPECT_EQ(ReadWhole(unitPath), "kept as it is\n");
    } else {
      EXPECT_FALSE(fs::exists(unitPath));
    }
    std::error_code error;
    fs::remove(unitPath, error);
  }
}

// A command that ran and failed gives EIO; one that could not be run at all
// gives the cause of its start. An entry whose registration failed stays.
TEST_F(ServiceInstallationTest, ServiceManagerFailures) {
  // `calls` is what the failed installation logged; `reloadFails` says whether the later
  // FinishServiceRemoval(), which needs only the reload, fails too.
  struct Case {
    const char* label;
    Lines failing;
    bool standInOnPath;
    int error;
    Lines calls;
    bool reloadFails;
  };
  const Case cases[] = {
      {"reload fails", {"daemon-reload"}, true, EIO, {"daemon-reload"}, true},
      {"enable fails",
       {"enable"},
       true,
       EIO,
       {"daemon-reload", "enable test-service.service"},
       false},
      {"no systemctl", {}, false, ENOENT, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteStandIn(c.failing);
    {
      ScopedEnvironment path("PATH", c.standInOnPath ? (root / "bin").c_str() : root.c_str());
      EXPECT_FALSE(platform::InstallService(Definition()));
      EXPECT_EQ(platform::LastError(), c.error);
      EXPECT_TRUE(platform::IsServiceInstalled(Name));
      EXPECT_EQ(TakeLog(), c.calls);

      // The finishing step names itself for the host's diagnostic.
      std::string failedStep;
      EXPECT_EQ(platform::FinishServiceRemoval(Name, &failedStep), !c.reloadFails);
      if (c.reloadFails) {
        EXPECT_EQ(platform::LastError(), c.error);
        EXPECT_EQ(failedStep, "systemctl daemon-reload");
      } else {
        EXPECT_EQ(failedStep, "");
      }
    }
    WriteStandIn({});
    EXPECT_TRUE(platform::RemoveService(Name));
    EXPECT_FALSE(fs::exists(unitPath));
    TakeLog();
  }
}

TEST_F(ServiceInstallationTest, FailedDisableKeepsTheEntry) {
  ASSERT_TRUE(platform::InstallService(Definition()));
  WriteStandIn({"disable"});
  // Drops the two calls of the installation, so that the log compared below holds the removal's
  // alone.
  TakeLog();
  EXPECT_FALSE(platform::RemoveService(Name));
  EXPECT_EQ(platform::LastError(), EIO);
  // The calls are the same as in a successful removal; what differs is that the unit file is still
  // there, since the disabling failed.
  EXPECT_TRUE(fs::exists(unitPath));
  EXPECT_EQ(TakeLog(),
            (Lines{"stop --no-block test-service.service", "disable test-service.service"}));
}

}  // namespace
}  // namespace inetproxy

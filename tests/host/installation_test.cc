// The modes "-v", "-i" and "-u" of the built binary, against a private unit
// directory and a stand-in systemctl: the only PATH entry, so that the real
// one can never be reached. The stand-in appends its arguments to a log file
// and echoes them to standard error, where they interleave with the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/proxy_process.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using testing::ProxyProcess;

constexpr const char* EventPrefix = "Internet Proxy: ";
constexpr const char* StandInPrefix = "[systemctl] ";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What one run of a mode wrote to standard error, sorted by its writer.
struct ModeRun {
  int exitCode = -1;
  std::vector<std::string> printed;   // the mode's own lines
  std::vector<std::string> events;    // event records
  std::vector<std::string> sequence;  // events and systemctl calls, in order
  std::string output;
};

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream entries(path != nullptr ? path : "");
  for (std::string directory; std::getline(entries, directory, ':');) {
    if (directory.empty()) continue;
    fs::path candidate = fs::path(directory) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  return std::string();
}

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("internet-proxy-install-" + std::to_string(random()));
      std::error_code error;
      if (fs::create_directory(candidate, error)) root = candidate;
    }
    ASSERT_FALSE(root.empty());
    unitDirectory = root / "units";
    standInDirectory = root / "bin";
    fs::create_directory(unitDirectory);
    fs::create_directory(standInDirectory);
    logPath = root / "systemctl.log";
    environmentPath = root / "systemctl.environment";
    unitPath = unitDirectory / "internet-proxy.service";
    binary = fs::canonical(INTERNET_PROXY_BINARY).string();
    WriteStandIn({});
  }

  void TearDown() override {
    std::error_code error;
    if (!root.empty()) fs::remove_all(root, error);
  }

  // The stand-in exits 1 when its first argument is one of `failing`.
  void WriteStandIn(const std::vector<std::string>& failing) {
    std::string script = "#!/bin/sh\n";
    script += "printf '%s\\n' \"$*\" >> '" + logPath.string() + "'\n";
    script += "printf '" + std::string(StandInPrefix) + "%s\\n' \"$*\" >&2\n";
    // What each call inherited: no key variable may be among it.
    script += "export -p >> '" + environmentPath.string() + "'\n";
    for (const std::string& verb : failing) {
      script += "[ \"$1\" = '" + verb + "' ] && exit 1\n";
    }
    script += "exit 0\n";
    fs::path standIn = standInDirectory / "systemctl";
    WriteFile(standIn, script);
    fs::permissions(standIn, fs::perms::owner_all, fs::perm_options::replace);
  }

  // Runs a mode of the binary (or of `program`) with the private unit
  // directory (or `unitDirectoryValue`) and PATH holding only the stand-in's
  // directory (or `pathValue`), so that the real systemctl is never reached.
  ModeRun Run(const std::vector<std::string>& arguments, const std::string& program = "",
              const std::string& unitDirectoryValue = "", const std::string& pathValue = "") {
    ModeRun run;
    ProxyProcess process;
    std::vector<std::string> environment = {
        "INTERNET_PROXY_UNIT_DIR=" +
            (unitDirectoryValue.empty() ? unitDirectory.string() : unitDirectoryValue),
        "PATH=" + (pathValue.empty() ? standInDirectory.string() : pathValue),
    };
    if (!process.StartProgram(program.empty() ? binary : program, arguments, environment)) {
      ADD_FAILURE() << process.Output();
      return run;
    }
    run.exitCode = process.WaitExit(20000);
    run.output = process.Output();
    for (const std::string& line : SplitLines(run.output)) {
      if (StartsWith(line, EventPrefix)) {
        run.events.push_back(line);
        run.sequence.push_back(line);
      } else if (StartsWith(line, StandInPrefix)) {
        run.sequence.push_back(line);
      } else {
        run.printed.push_back(line);
      }
    }
    return run;
  }

  std::vector<std::string> TakeSystemctlLog() {
    std::vector<std::string> calls = SplitLines(ReadFile(logPath));
    std::error_code error;
    fs::remove(logPath, error);
    return calls;
  }

  std::string ExecStartLine() {
    for (const std::string& line : SplitLines(ReadFile(unitPath))) {
      if (StartsWith(line, "ExecStart=")) return line;
    }
    return std::string();
  }

  fs::path root;
  fs::path unitDirectory;
  fs::path standInDirectory;
  fs::path logPath;
  fs::path environmentPath;
  fs::path unitPath;
  std::string binary;
};

using Lines = std::vector<std::string>;

std::string RemovedLine(const std::string& program) {
  return "Internet Proxy removed. (You must delete the file (" + program + ") yourself.)";
}

TEST_F(InstallationTest, QueryInstallQueryInstallRemoveRemove) {
  ModeRun run = Run({"-v"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.printed, Lines{"The service is not installed"}) << run.output;
  EXPECT_TRUE(TakeSystemctlLog().empty());

  run = Run({"-i", "-p8000"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
  EXPECT_EQ(run.sequence,
            (Lines{"[systemctl] daemon-reload", "[systemctl] enable internet-proxy.service",
                   "Internet Proxy: information 100 EventInstalled: Internet Proxy",
                   "[systemctl] start --no-block internet-proxy.service"}))
      << run.output;
  EXPECT_EQ(TakeSystemctlLog(), (Lines{"daemon-reload", "enable internet-proxy.service",
                                       "start --no-block internet-proxy.service"}));
  const std::string unit = ReadFile(unitPath);
  // The hardened service of an unprivileged port: no capability at all.
  EXPECT_EQ(
      unit,
      "[Unit]\n"
      "Description=Internet Proxy\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n[Service]\n"
      "Type=notify\n"
      "ExecStart=\"" +
          binary +
          "\" -p8000\n"
          "Restart=on-failure\n"
          "RestartSec=2\n"
          "DynamicUser=yes\n"
          "StateDirectory=internet-proxy\n"
          "StateDirectoryMode=0700\n"
          "LogsDirectory=internet-proxy\n"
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
          "ProtectHome=" +
          (binary.rfind("/home/", 0) == 0 || binary.rfind("/root/", 0) == 0 ? "read-only" : "yes") +
          "\n"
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
  // The signing key the run had in its environment stays out of the unit,
  // and out of the children's environments.
  EXPECT_EQ(unit.find(testing::TestSigningKey), std::string::npos);
  const std::string inherited = ReadFile(environmentPath);
  EXPECT_NE(inherited.find("INTERNET_PROXY_UNIT_DIR"), std::string::npos) << inherited;
  EXPECT_EQ(inherited.find("SIGNING_KEY"), std::string::npos) << inherited;
  EXPECT_EQ(inherited.find(testing::TestSigningKey), std::string::npos) << inherited;
  EXPECT_EQ(fs::status(unitPath).permissions(), fs::perms(0644));

  run = Run({"-V"});
  EXPECT_EQ(run.printed, Lines{"The service is currently installed"}) << run.output;

  // A second install leaves the unit alone and calls nothing.
  run = Run({"-I", "-p9000"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.printed, Lines{"Internet Proxy is already installed"}) << run.output;
  EXPECT_TRUE(run.events.empty()) << run.output;
  EXPECT_TRUE(TakeSystemctlLog().empty());
  EXPECT_EQ(ReadFile(unitPath), unit);

  run = Run({"-u"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.printed, Lines{RemovedLine(binary)}) << run.output;
  EXPECT_EQ(run.sequence,
            (Lines{"[systemctl] stop --no-block internet-proxy.service",
                   "[systemctl] disable internet-proxy.service", "[systemctl] daemon-reload",
                   "Internet Proxy: information 101 EventRemoved: Internet Proxy"}))
      << run.output;
  EXPECT_FALSE(fs::exists(unitPath));
  TakeSystemctlLog();

  run = Run({"-U"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.printed, Lines{"Internet Proxy is not installed"}) << run.output;
  EXPECT_TRUE(run.events.empty()) << run.output;
  EXPECT_TRUE(TakeSystemctlLog().empty());
}

// The options the service will run with decide what its unit grants: the
// capability to bind only for a port below 1024 (a malformed -p leaves the
// default 80, and is reported as each start will report it), descriptors
// enough for a cap the options set.
TEST_F(InstallationTest, TheUnitFollowsThePortsAndTheCapOfTheOptions) {
  struct Case {
    std::vector<std::string> arguments;
    bool capability;
    std::string descriptorLimit;
    std::string event;  // an event the install raises beside 100, if any
  };
  const Case cases[] = {
      {{"-i"}, true, "524288", ""},
      {{"-i", "-p80"}, true, "524288", ""},
      {{"-i", "-p1023"}, true, "524288", ""},
      {{"-i", "-p1024"}, false, "524288", ""},
      {{"-i", "-p8000", "-p443"}, true, "524288", ""},  // the later token holds
      {{"-i", "-p8000", "-c200000"}, false, "600064", ""},
      {{"-i", "-p8000", "-m443"}, true, "524288", ""},  // the admin port counts too
      {{"-i", "-p8000", "-m9090"}, false, "524288", ""},
      {{"-i", "-pabc"},
       true,
       "524288",
       "Internet Proxy: error 107 EventMessage: Invalid port : abc. Parameter ignored"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.arguments.back());
    ModeRun run = Run(each.arguments);
    ASSERT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
    Lines expectedEvents;
    if (!each.event.empty()) expectedEvents.push_back(each.event);
    expectedEvents.push_back("Internet Proxy: information 100 EventInstalled: Internet Proxy");
    EXPECT_EQ(run.events, expectedEvents) << run.output;
    Lines lines = SplitLines(ReadFile(unitPath));
    auto has = [&lines](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_EQ(has("AmbientCapabilities=CAP_NET_BIND_SERVICE"), each.capability);
    EXPECT_EQ(has("CapabilityBoundingSet=CAP_NET_BIND_SERVICE"), each.capability);
    EXPECT_EQ(has("CapabilityBoundingSet="), !each.capability);
    EXPECT_EQ(has("PrivateUsers=yes"), !each.capability);
    EXPECT_TRUE(has("LimitNOFILE=" + each.descriptorLimit));
    ASSERT_TRUE(fs::remove(unitPath));
    TakeSystemctlLog();
  }
}

// An installation that intercepts says where the certificate its clients
// must trust will be; one that does not says nothing of it.
TEST_F(InstallationTest, AnInterceptingInstallationSaysWhereItsClientsFindTheCertificate) {
  ModeRun run = Run({"-i", "-p8000", "-C8443", "-M443"});
  EXPECT_EQ(run.printed,
            (Lines{"Internet Proxy installed",
                   "Clients of the intercepted ports must trust the certificate "
                   "/var/lib/internet-proxy/ca-certificate.pem, made at the service's first "
                   "start"}))
      << run.output;
  ASSERT_TRUE(fs::remove(unitPath));
  run = Run({"-i", "-p8000", "-C443"});
  EXPECT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
}

// The Debian package's unit is the one -i writes for a port of 1024 or above,
// but for where the executable lies, where the options come from, and the
// manual page it can point to: the two never drift apart.
TEST_F(InstallationTest, ThePackagedUnitIsTheUnitOfAnUnprivilegedPort) {
  ModeRun run = Run({"-i", "-p8080"});
  ASSERT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
  // Lines that differ by design count by their setting's name alone.
  auto significant = [](const std::string& text) {
    Lines kept;
    for (const std::string& line : SplitLines(text)) {
      if (line.empty() || line[0] == '#') continue;
      std::string entry = line;
      for (const char* differing :
           {"ExecStart=", "EnvironmentFile=", "Documentation=", "ProtectHome="}) {
        if (StartsWith(line, differing)) entry = differing;
      }
      kept.push_back(entry);
    }
    return kept;
  };
  const std::string packaged =
      ReadFile(fs::path(TEST_SOURCE_DIR) / ".." / "debian" / "internet-proxy.service");
  ASSERT_FALSE(packaged.empty());
  Lines expected = significant(ReadFile(unitPath));
  expected.insert(std::find(expected.begin(), expected.end(), "After=network-online.target"),
                  "Documentation=");
  expected.insert(std::find(expected.begin(), expected.end(), "ExecStart="), "EnvironmentFile=");
  EXPECT_EQ(significant(packaged), expected);
  const Lines packagedLines = SplitLines(packaged);
  for (const char* line : {"ExecStart=/usr/sbin/internet-proxy $INTERNET_PROXY_OPTIONS",
                           "EnvironmentFile=-/etc/default/internet-proxy",
                           "Documentation=man:internet-proxy(8)", "ProtectHome=yes"}) {
    EXPECT_NE(std::find(packagedLines.begin(), packagedLines.end(), line), packagedLines.end())
        << line;
  }
}

// The unit is readable by everyone and writable by its owner alone, whatever
// the umask of whoever installs it.
TEST_F(InstallationTest, UnitModeDoesNotDependOnTheUmask) {
  for (const char* umask : {"000", "077", "277"}) {
    SCOPED_TRACE(umask);
    ModeRun run =
        Run({"-c", std::string("umask ") + umask + " && exec \"$0\" -i -p8000", binary}, "/bin/sh");
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
    EXPECT_EQ(ExecStartLine(), "ExecStart=\"" + binary + "\" -p8000");
    EXPECT_EQ(fs::status(unitPath).permissions(), fs::perms(0644));
    ASSERT_TRUE(fs::remove(unitPath));
    TakeSystemctlLog();
  }
}

// The recorded tail reaches the service as typed: systemd's specifiers,
// variables, escapes, quotes, command separators and blanks other than
// single separators are all written so that systemd undoes them exactly.
TEST_F(InstallationTest, ArgumentTailIsRecordedAsTyped) {
  struct Case {
    std::vector<std::string> arguments;
    std::string recorded;  // what follows the quoted path and the blank
  };
  const std::vector<Case> cases = {
      {{"-i"}, ""},
      {{"-i", "-p8000", "-Pproxy:3128"}, "-p8000 -Pproxy:3128"},
      {{"-ifoo", "bar"}, "oo bar"},  // the third character goes, whatever it is
      {{"-i", "100%", "%n", "%%"}, "100%% %%n %%%%"},
      {{"-i", "$HOME", "${PATH}", "a$"}, "$$HOME $${PATH} a$$"},
      {{"-i", "a\\b", "c\\"}, "a\\\\b c\\\\"},
      {{"-i", "\"x y\"", "'z'"}, "\\\"x y\\\" \\'z\\'"},
      {{"-i", ";", "a;b"}, "\\; a;b"},
      {{"-i", "two  blanks"}, "two\\s\\sblanks"},
      {{"-i", " lead", "trail "}, "\\slead trail\\s"},
      {{"-i", "tab\there", "line\nend"}, "tab\\x09here line\\x0aend"},
      {{"-i", "Grüße"}, "Grüße"},
      {{"-i", std::string(2000, 'x')}, std::string(2000, 'x')},  // no fixed limit
  };
  const std::string analyzer = FindOnPath("systemd-analyze");
  for (const Case& each : cases) {
    SCOPED_TRACE(each.arguments.back());
    ModeRun run = Run(each.arguments);
    ASSERT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
    EXPECT_EQ(ExecStartLine(), "ExecStart=\"" + binary + "\" " + each.recorded);
    if (!analyzer.empty()) {
      // systemd's own parser accepts every escape (unknown ones are warned
      // about) and finds the program.
      ProxyProcess verify;
      ASSERT_TRUE(verify.StartProgram(analyzer, {"verify", unitPath.string()}));
      EXPECT_EQ(verify.WaitExit(60000), 0) << verify.Output();
      EXPECT_EQ(verify.Output().find("internet-proxy.service"), std::string::npos)
          << verify.Output();
    }
    ASSERT_TRUE(fs::remove(unitPath));
  }
  if (analyzer.empty()) GTEST_SKIP() << "no systemd-analyze: units written but not verified";
}

// The program path is quoted, its specifiers escaped and its '$' left alone
// (systemd expands no variables there); systemd-analyze shows that systemd
// finds the program at the path as it is.
TEST_F(InstallationTest, ProgramPathWithBlanksAndSpecifiers) {
  fs::path odd = root / "odd %n $HOME dir";
  fs::create_directory(odd);
  fs::path copy = odd / "internet-proxy";
  fs::copy_file(binary, copy);

  ModeRun run = Run({"-i", "-p8000"}, copy.string());
  ASSERT_EQ(run.printed, Lines{"Internet Proxy installed"}) << run.output;
  EXPECT_EQ(ExecStartLine(),
            "ExecStart=\"" + root.string() + "/odd %%n $HOME dir/internet-proxy\" -p8000");
  const std::string analyzer = FindOnPath("systemd-analyze");
  if (!analyzer.empty()) {
    ProxyProcess verify;
    ASSERT_TRUE(verify.StartProgram(analyzer, {"verify", unitPath.string()}));
    EXPECT_EQ(verify.WaitExit(60000), 0) << verify.Output();
    EXPECT_EQ(verify.Output().find("internet-proxy.service"), std::string::npos) << verify.Output();
  }

  run = Run({"-u"}, copy.string());
  EXPECT_EQ(run.printed, Lines{RemovedLine(copy.string())}) << run.output;
}

// systemd runs no program whose path holds a quote or a backslash, however
// escaped: such an installation fails before anything is written.
TEST_F(InstallationTest, ProgramPathThatSystemdRefuses) {
  for (const char* name : {"quote\"d", "apo'strophe", "back\\slash"}) {
    SCOPED_TRACE(name);
    fs::path directory = root / name;
    fs::create_directory(directory);
    fs::path copy = directory / "internet-proxy";
    fs::copy_file(binary, copy);
    ModeRun run = Run({"-i", "-p8000"}, copy.string());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.printed, Lines{"Internet Proxy failed to install. Error 22"}) << run.output;
    EXPECT_FALSE(fs::exists(unitPath));
    EXPECT_TRUE(TakeSystemctlLog().empty());
  }
}

TEST_F(InstallationTest, UnitDirectoryThatCannotBeUsed) {
  // A path under a regular file fails for root as well (ENOTDIR).
  WriteFile(root / "plain", "");
  const std::string directory = (root / "plain" / "units").string();
  EXPECT_EQ(Run({"-v"}, "", directory).printed, Lines{"The service is not installed"});
  ModeRun run = Run({"-i", "-p8000"}, "", directory);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.printed, Lines{"Internet Proxy failed to install. Error 20"}) << run.output;
  EXPECT_TRUE(run.events.empty()) << run.output;
  EXPECT_EQ(Run({"-u"}, "", directory).printed, Lines{"Internet Proxy is not installed"});
  EXPECT_TRUE(TakeSystemctlLog().empty());
}

// A unit whose reload or enable failed stays, as an entry whose later
// registration failed would: the next query sees it and removal takes it.
TEST_F(InstallationTest, SystemctlFailuresDuringInstall) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    bool standInOnPath;
    const char* printed;
    Lines calls;
  };
  const std::vector<Case> cases = {
      {"reload fails",
       {"daemon-reload"},
       true,
       "Internet Proxy failed to install. Error 5",
       {"daemon-reload"}},
      {"enable fails",
       {"enable"},
       true,
       "Internet Proxy failed to install. Error 5",
       {"daemon-reload", "enable internet-proxy.service"}},
      {"no systemctl on PATH", {}, false, "Internet Proxy failed to install. Error 2", {}},
  };
  const fs::path emptyDirectory = root / "empty";
  fs::create_directory(emptyDirectory);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    WriteStandIn(each.failing);
    ModeRun run =
        Run({"-i", "-p8000"}, "", "", each.standInOnPath ? std::string() : emptyDirectory.string());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.printed, Lines{each.printed}) << run.output;
    EXPECT_TRUE(run.events.empty()) << run.output;
    EXPECT_EQ(TakeSystemctlLog(), each.calls);
    EXPECT_TRUE(fs::exists(unitPath));

    WriteStandIn({});
    EXPECT_EQ(Run({"-v"}).printed, Lines{"The service is currently installed"});
    EXPECT_EQ(Run({"-i"}).printed, Lines{"Internet Proxy is already installed"});
    EXPECT_EQ(Run({"-u"}).printed, Lines{RemovedLine(binary)});
    EXPECT_FALSE(fs::exists(unitPath));
    TakeSystemctlLog();
  }
}

TEST_F(InstallationTest, RemovalFailures) {
  const Lines allCalls = {"stop --no-block internet-proxy.service",
                          "disable internet-proxy.service", "daemon-reload"};
  struct Case {
    const char* failing;
    Lines printed;
    Lines events;
    Lines calls;
    bool unitStays;
  };
  const std::vector<Case> cases = {
      // Nothing waits for the stop, and its failure changes nothing.
      {"stop",
       {RemovedLine(binary)},
       {"Internet Proxy: information 101 EventRemoved: Internet Proxy"},
       allCalls,
       false},
      // A unit left enabled without its file would leave its links behind:
      // the unit stays for another try.
      {"disable",
       {"Could not remove Internet Proxy. Error 5"},
       {"Internet Proxy: error 102 EventNotRemoved: Internet Proxy"},
       {allCalls[0], allCalls[1]},
       true},
      // The unit is gone; the failed reload is logged, not hidden.
      {"daemon-reload",
       {RemovedLine(binary)},
       {"Internet Proxy: error 107 EventMessage: systemctl daemon-reload failed after removing "
        "internet-proxy.service : errno = 5",
        "Internet Proxy: information 101 EventRemoved: Internet Proxy"},
       allCalls,
       false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.failing);
    WriteStandIn({});
    ASSERT_EQ(Run({"-i"}).printed, Lines{"Internet Proxy installed"});
    TakeSystemctlLog();
    WriteStandIn({each.failing});
    ModeRun run = Run({"-u"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.printed, each.printed) << run.output;
    EXPECT_EQ(run.events, each.events) << run.output;
    EXPECT_EQ(TakeSystemctlLog(), each.calls);
    EXPECT_EQ(fs::exists(unitPath), each.unitStays);
    std::error_code error;
    fs::remove(unitPath, error);
  }
}

}  // namespace
}  // namespace inetproxy

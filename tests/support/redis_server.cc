/*
 * Runs redis-server as a child process on a loopback port and questions it over raw sockets. Start
 * launches the server and repeats a PING through Command until the password is accepted and the
 * answer comes. Stop kills the process but keeps port and directory, so that a later Start uses
 * them again. Command makes a new connection per call and carries no state from one call to the
 * next.
 */
#include "tests/support/redis_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/net.h"
#include "platform/testing/loopback.h"

namespace inetproxy::testing {
namespace {

constexpr int StartWaitMs = 10000;

// mkdtemp writes the chosen name over the X's, so the pattern must be a writable string; an empty
// result tells Start that there is no directory.
std::string MakeDirectory() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::string pattern = (error ? std::string("/tmp") : base.string()) + "/redis-e2e-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A RESP array of bulk strings: {"PING"} becomes "*1\r\n$4\r\nPING\r\n". The lengths count bytes,
// so a word may hold spaces or line breaks.
std::string Encode(const std::vector<std::string>& words) {
  std::string request = "*";
  request += std::to_string(words.size());
  request += "\r\n";
  for (const std::string& word : words) {
    request += '$';
    request += std::to_string(word.size());
    request += "\r\n";
    request += word;
    request += "\r\n";
  }
  return request;
}

}  // namespace

RunningRedis::RunningRedis() : directory(MakeDirectory()) {}

RunningRedis::~RunningRedis() {
  Stop();
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

bool RunningRedis::Start() {
  if (directory.empty()) return false;
  if (port == 0) port = FreeLoopbackPort();
  if (port == 0) return false;
  process = std::make_unique<ProxyProcess>();
  if (!process->StartProgram("/usr/bin/redis-server",
                             {"--save", "", "--appendonly", "no", "--port", std::to_string(port),
                              "--bind", "127.0.0.1", "--dir", directory, "--logfile",
                              directory + "/redis.log", "--requirepass", password},
                             {})) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Command({"PING"}) == "+PONG\r\n") return true;
    // Serves both as the pause between two attempts and as the check for a server that ended
    // early, which no further PING could reach.
    if (process->WaitExit(100) >= 0) return false;
  }
  return false;
}

bool RunningRedis::Stop() {
  if (!process) return true;
  // A frozen server still dies of SIGKILL.
  process->SendSignal(ChildSignal::Kill);
  bool ended = process->WaitExit(StartWaitMs) >= 0;
  process.reset();
  return ended;
}

bool RunningRedis::Pause() {
  return process && process->SendSignal(ChildSignal::Pause);
}

bool RunningRedis::Resume() {
  return process && process->SendSignal(ChildSignal::Resume);
}

std::string RunningRedis::Output() {
  return process ? process->Output() : std::string();
}

std::string RunningRedis::Command(const std::vector<std::string>& words) {
  Socket socket = ConnectLoopback(port);
  if (socket == NoSocket) return "";
  // AUTH's "+OK", the reply, and QUIT's "+OK", after which Redis closes.
  std::string reply;
  if (SendAll(socket, Encode({"AUTH", password}) + Encode(words) + Encode({"QUIT"}))) {
    reply = ReceiveFor(socket, 5000);
  }
  platform::CloseHandle(socket);
  const std::string ok = "+OK\r\n";
  // Both "+OK\r\n" must be there without overlapping, hence at least 10 bytes. For PING 17 bytes
  // arrive, and cutting 5 at each end leaves the 7 of "+PONG\r\n"; a refused AUTH or a reply cut
  // short gives "".
  if (reply.size() < 2 * ok.size() || reply.compare(0, ok.size(), ok) != 0 ||
      reply.compare(reply.size() - ok.size(), ok.size(), ok) != 0) {
    return "";
  }
  return reply.substr(ok.size(), reply.size() - 2 * ok.size());
}

std::string RunningRedis::Option() const {
  std::string option = "-R127.0.0.1:";
  option += std::to_string(port);
  return option;
}

std::string RunningRedis::PasswordVariable() const {
  return "INTERNET_PROXY_REDIS_PASSWORD=" + password;
}

}  // namespace inetproxy::testing

#include "proxy/certificate_authority_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/events.h"
#include "platform/files.h"
#include "platform/process.h"

namespace inetproxy {
namespace {

constexpr char CertificateVariable[] = "INTERNET_PROXY_CA_FILE";
constexpr char KeyVariable[] = "INTERNET_PROXY_CA_KEY_FILE";
// The state directory the signing key is kept in (proxy/signing_key.cc).
constexpr char ApplicationName[] = "internet-proxy";
// A PEM certificate or key is a few kilobytes; a bundle of a whole chain
// stays far below this. Anything longer is no file of ours.
constexpr std::size_t LongestPemFile = 1 << 20;

// Overwrites a text that held key material before it is freed.
void Wipe(std::string* text) {
  std::fill(text->begin(), text->end(), '\0');
  text->clear();
}

enum class FileText { Read, Missing, Failed };

// Reads a whole file into `text`. Missing only when the file does not
// exist; every other failure is Failed with LastError set. What was read of
// a file that failed is wiped.
FileText ReadText(const std::string& path, std::string* text) {
  std::FILE* file = platform::OpenForReading(path.c_str());
  if (file == nullptr) {
    return platform::LastError() == ENOENT ? FileText::Missing : FileText::Failed;
  }
  char buffer[4096];
  bool failed = false;
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text->append(buffer, got);
    if (text->size() > LongestPemFile) {
      platform::SetLastError(EFBIG);
      failed = true;
      break;
    }
    if (got < sizeof buffer) {
      if (std::ferror(file) != 0) {
        platform::SetLastError(EIO);
        failed = true;
      }
      break;
    }
  }
  std::fill(buffer, buffer + sizeof buffer, '\0');
  std::fclose(file);
  if (failed) Wipe(text);
  return failed ? FileText::Failed : FileText::Read;
}

// The pair's certificate and key as read, checked to belong together; the
// key's text is wiped. The event of a failure names both files and the
// reason the TLS layer gives, which never holds key material.
std::unique_ptr<platform::CertificateAuthority> FromTexts(const std::string& certificate,
                                                          std::string* key,
                                                          const std::string& certificatePath,
                                                          const std::string& keyPath) {
  std::string error;
  auto authority = platform::CertificateAuthority::FromPem(certificate, *key, &error);
  Wipe(key);
  if (authority == nullptr) {
    LogMessage("Cannot use the certificate authority of %s and %s: %s", certificatePath.c_str(),
               keyPath.c_str(), error.c_str());
  }
  return authority;
}

// The pair in two files, read and checked.
std::unique_ptr<platform::CertificateAuthority> FromFiles(const std::string& certificatePath,
                                                          const std::string& keyPath) {
  std::string certificate;
  std::string key;
  for (auto [path, text] : {std::pair{&certificatePath, &certificate}, {&keyPath, &key}}) {
    FileText read = ReadText(*path, text);
    if (read != FileText::Read) {
      int error = read == FileText::Missing ? ENOENT : platform::LastError();
      Wipe(&key);
      LogMessage("Cannot read the certificate authority's file %s : errno = %d", path->c_str(),
                 error);
      return nullptr;
    }
  }
  return FromTexts(certificate, &key, certificatePath, keyPath);
}

// Makes a root and keeps it in `directory`: the key first, created
// exclusively and owner-only, then the certificate. A key whose certificate
// could not be written is removed again, so that the next start makes a
// whole pair rather than fail on half of one.
std::unique_ptr<platform::CertificateAuthority> Generate(const std::string& directory,
                                                         const std::string& certificatePath,
                                                         const std::string& keyPath,
                                                         std::int64_t nowUnixSeconds) {
  if (!platform::MakeDirectories(directory)) {
    LogMessage("Cannot create the directory %s for the certificate authority : errno = %d",
               directory.c_str(), platform::LastError());
    return nullptr;
  }
  std::string error;
  auto authority = platform::CertificateAuthority::Generate(
      GeneratedAuthorityName(platform::HostName()), nowUnixSeconds, &error);
  if (authority == nullptr) {
    LogMessage("Cannot make a certificate authority: %s", error.c_str());
    return nullptr;
  }
  std::string key = authority->KeyPem();
  bool written = platform::WriteNewPrivateFile(keyPath, key);
  int writeError = platform::LastError();
  Wipe(&key);
  if (!written) {
    // Another start made one in between: that pair is the one to share.
    if (writeError == EEXIST) return FromFiles(certificatePath, keyPath);
    LogMessage("Cannot store the certificate authority's key at %s : errno = %d", keyPath.c_str(),
               writeError);
    return nullptr;
  }
  if (!platform::WriteNewFile(certificatePath, authority->CertificatePem(),
                              platform::FileReaders::Everyone)) {
    writeError = platform::LastError();
    platform::RemoveFile(keyPath.c_str());
    LogMessage("Cannot store the certificate authority's certificate at %s : errno = %d",
               certificatePath.c_str(), writeError);
    return nullptr;
  }
  LogMessage(
      "Made a certificate authority for intercepted CONNECTs: clients that are to trust "
      "this proxy need its certificate, %s",
      certificatePath.c_str());
  return authority;
}

std::unique_ptr<platform::CertificateAuthority> LoadFromStateDirectory(
    std::int64_t nowUnixSeconds) {
  std::string directory = platform::StateDirectory(ApplicationName);
  if (directory.empty()) {
    LogMessage("No place to keep the certificate authority: set %s and %s, %s", CertificateVariable,
               KeyVariable, platform::StateDirectorySettings());
    return nullptr;
  }
  std::string certificatePath = directory + "/" + CaCertificateFileName;
  std::string keyPath = directory + "/" + CaKeyFileName;
  std::string certificateText;
  std::string keyText;
  FileText certificate = ReadText(certificatePath, &certificateText);
  int certificateError = platform::LastError();
  FileText key = ReadText(keyPath, &keyText);
  int keyError = platform::LastError();
  if (certificate != FileText::Read || key != FileText::Read) Wipe(&keyText);
  if (certificate == FileText::Missing && key == FileText::Missing) {
    return Generate(directory, certificatePath, keyPath, nowUnixSeconds);
  }
  if (certificate == FileText::Failed || key == FileText::Failed) {
    bool certificateFailed = certificate == FileText::Failed;
    LogMessage("Cannot read the certificate authority's file %s : errno = %d",
               certificateFailed ? certificatePath.c_str() : keyPath.c_str(),
               certificateFailed ? certificateError : keyError);
    return nullptr;
  }
  if (certificate == FileText::Missing || key == FileText::Missing) {
    // Never made anew over half a pair: the half left may be the one that
    // clients trust.
    const std::string& present = certificate == FileText::Read ? certificatePath : keyPath;
    const std::string& missing = certificate == FileText::Read ? keyPath : certificatePath;
    LogMessage(
        "The certificate authority is incomplete: %s is there but %s is not; put it back, "
        "or remove %s to have a new authority made",
        present.c_str(), missing.c_str(), present.c_str());
    return nullptr;
  }
  return FromTexts(certificateText, &keyText, certificatePath, keyPath);
}

}  // namespace

void TakeCertificateAuthoritySettings(TakenCertificateAuthority* taken) {
  std::string value;
  if (platform::TakeEnvironmentVariable(CertificateVariable, &value)) {
    taken->certificateFile.swap(value);
    taken->hasCertificateFile = true;
  }
  if (platform::TakeEnvironmentVariable(KeyVariable, &value)) {
    taken->keyFile.swap(value);
    taken->hasKeyFile = true;
  }
}

std::unique_ptr<platform::CertificateAuthority> LoadCertificateAuthority(
    TakenCertificateAuthority* taken, std::int64_t nowUnixSeconds) {
  TakeCertificateAuthoritySettings(taken);
  TakenCertificateAuthority paths = std::move(*taken);
  *taken = TakenCertificateAuthority{};
  if (paths.hasCertificateFile != paths.hasKeyFile) {
    LogMessage(
        "%s and %s must be set together: the certificate authority's certificate and its "
        "key",
        CertificateVariable, KeyVariable);
    return nullptr;
  }
  if (paths.hasCertificateFile) {
    if (paths.certificateFile.empty() || paths.keyFile.empty()) {
      LogMessage("%s and %s must name files", CertificateVariable, KeyVariable);
      return nullptr;
    }
    return FromFiles(paths.certificateFile, paths.keyFile);
  }
  return LoadFromStateDirectory(nowUnixSeconds);
}

std::string GeneratedAuthorityName(const std::string& hostName) {
  std::string name = "internet-proxy CA ";
  // A common name holds at most 64 characters: the host name gets what the
  // prefix and the identifier leave.
  constexpr std::size_t HostRoom = 64 - 18 - 9;
  std::string host;
  for (char c : hostName) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.';
    if (allowed && host.size() < HostRoom) host.push_back(c);
  }
  if (!host.empty()) name += host + " ";
  unsigned char random[4] = {};
  platform::FillRandom(random, sizeof random);
  for (unsigned char byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 0x0f];
  }
  return name;
}

}  // namespace inetproxy

// Real TLS origins for end-to-end tests: nginx on 127.0.0.1 serving, over
// HTTPS (TLS 1.2 and 1.3, HTTP/1.1, kept alive), the files a test puts into
// a private directory, byte for byte; with certificates of a test
// certificate authority made at test time with the openssl command line.
// One origin per kind of certificate:
//   Good       valid now, for 127.0.0.1 (an IP address name) and localhost
//   Expired    the same names, valid for one day in 2020
//   WrongName  valid now, but only for wrong-name.invalid
// all three signed by the same CA, whose certificate file is the trust anchor
// a client needs (the proxy's -T, curl's --cacert).
//
//   TlsOrigins origins;
//   ASSERT_TRUE(origins.AddFile("/small", "hello"));
//   ASSERT_TRUE(origins.Start(TlsOriginKind::Good)) << origins.Output();
//   ... "-T" + origins.CaFile() ... origins.Url(TlsOriginKind::Good, "/small") ...
//
// Files may be added before or after a start; every origin serves the same
// directory. Types by extension: .html, .css, .png, .js, .txt; anything else
// application/octet-stream.
//
// Owns: the nginx processes (one each, no workers of their own: killed when
// the record goes, however the test ends) and the directory with the
// certificates, the keys, the configurations and the files (removed with
// everything in it).
// Threads: one test thread starts, stops and destroys; the accessors may be
// read from any thread once the origins run.
// Failures: Start and AddFile return false, with the reason (openssl's or
// nginx's own words) in Output(); no call waits longer than its time limit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proxy_process.h"

namespace inetproxy::testing {

enum class TlsOriginKind { Good, Expired, WrongName };

struct TlsOrigins {
  TlsOrigins();
  ~TlsOrigins();
  TlsOrigins(const TlsOrigins&) = delete;
  TlsOrigins& operator=(const TlsOrigins&) = delete;

  // Makes the CA and the three leaves, once (the first Start does it too);
  // a few hundredths of a second with P-256 keys.
  bool MakeCertificates();
  // Starts the origin of that kind on a free loopback port and waits until
  // it serves; when another process took the port first, tries again on
  // another. True at once for one already running.
  bool Start(TlsOriginKind kind);
  // Kills the origin of that kind and waits for its end.
  bool Stop(TlsOriginKind kind);

  // Writes `bytes` as the file served at `path` (starting with '/'; parent
  // directories made as needed), replacing an earlier one.
  bool AddFile(const std::string& path, const std::string& bytes);

  // The port of a running origin, 0 otherwise.
  std::uint16_t Port(TlsOriginKind kind) const;
  // "https://<host>:<port><path>" for the origin of that kind.
  std::string Url(TlsOriginKind kind, const std::string& path,
                  const std::string& host = "127.0.0.1") const;
  // The CA's certificate (PEM) and its private key (PEM, owner-only).
  std::string CaFile() const;
  std::string CaKeyFile() const;
  // The leaf of a kind and its key, as the origin presents them.
  std::string CertificateFile(TlsOriginKind kind) const;
  std::string KeyFile() const;
  // The reasons of failed certificate steps, then each origin's error log.
  std::string Output();

  std::string directory;

 private:
  struct Origin {
    std::uint16_t port = 0;
    std::unique_ptr<ProxyProcess> process;
  };
  bool StartOnce(TlsOriginKind kind, Origin* origin);
  bool RunOpenssl(const std::vector<std::string>& arguments);

  bool certificatesMade = false;
  std::string certificateOutput;
  std::array<Origin, 3> origins;
};

}  // namespace inetproxy::testing

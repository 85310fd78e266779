// The proxy's own certificate authority, with which it answers the CONNECTs
// it intercepts (-M): where its root comes from and where it is kept.
//
// Looked up, in order: INTERNET_PROXY_CA_FILE and INTERNET_PROXY_CA_KEY_FILE
// together (an operator's own root: a PEM certificate and its PEM private
// key; one without the other fails the start); otherwise the pair
// "ca-certificate.pem" and "ca-key.pem" in the state directory of
// "internet-proxy" (platform::StateDirectory, beside the signing key),
// generated at the first start that intercepts: the key created exclusively
// and readable by its owner alone (0600), the certificate readable by
// everyone the directory lets in (it is what clients are given to trust).
// A stored pair is never replaced: one file without the other, a file that
// cannot be read or a pair that does not belong together fails the start,
// and the event names the files, never what they hold.
//
// The two variables leave the environment at the process start, as the
// signing key's do (TakeCertificateAuthoritySettings, before any thread or
// child exists), so that no child inherits where the key is.
//
// Owns: a TakenCertificateAuthority the taken paths until the root is
// loaded; the loaded root belongs to the caller.
// Threads: TakeCertificateAuthoritySettings on the main thread before any
// other thread exists; LoadCertificateAuthority once in Init, before any
// worker exists.
// Failures: LoadCertificateAuthority returns nullptr after event 107; no
// text it reports holds key material.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tls.h"

namespace inetproxy {

inline constexpr char CaCertificateFileName[] = "ca-certificate.pem";
inline constexpr char CaKeyFileName[] = "ca-key.pem";

// The variables as taken out of the environment, until the root is loaded.
struct TakenCertificateAuthority {
  bool hasCertificateFile = false;
  std::string certificateFile;
  bool hasKeyFile = false;
  std::string keyFile;
};

// Takes the two variables out of the environment into `taken`; a variable
// not set leaves what an earlier take found.
void TakeCertificateAuthoritySettings(TakenCertificateAuthority* taken);

// Loads (or makes and keeps) the root, taking the variables into `taken`
// first if the environment still has them; `nowUnixSeconds` dates a root
// made now. The taken values are cleared afterwards, whatever the outcome.
std::unique_ptr<platform::CertificateAuthority> LoadCertificateAuthority(
    TakenCertificateAuthority* taken, std::int64_t nowUnixSeconds);

// The common name of a root made on this machine: "internet-proxy CA",
// the host name (cut to what a name may hold) and a short random
// identifier, so that two machines' roots never share a subject.
std::string GeneratedAuthorityName(const std::string& hostName);

}  // namespace inetproxy

// The TLS layer on Windows: not built yet, so every factory fails and the
// proxy reports what needs TLS as not available on this system.
//
// SChannel would take: one credentials handle per configuration
// (AcquireCredentialsHandle, the authority's leaf as a certificate context
// for a server); the handshake as an InitializeSecurityContext (client) or
// AcceptSecurityContext (server) loop fed from the socket's receive buffer;
// each record framed and unframed with EncryptMessage and DecryptMessage,
// keeping the bytes beyond a record (SECBUFFER_EXTRA) for the next read;
// and for the authority, keys through NCrypt and certificates built with
// CertCreateCertificateContext from DER of our own.
#include "platform/tls.h"

namespace inetproxy::platform {
namespace {

constexpr const char* Unavailable = "not available on this system";

template <typename T>
std::unique_ptr<T> Fail(std::string* error) {
  if (error != nullptr) *error = Unavailable;
  return nullptr;
}

}  // namespace

bool TlsAvailable() {
  return false;
}

std::unique_ptr<TlsClientConfig> TlsClientConfig::Create(const std::string&, std::string* error) {
  return Fail<TlsClientConfig>(error);
}

std::unique_ptr<TlsServerConfig> TlsServerConfig::Create(std::string* error) {
  return Fail<TlsServerConfig>(error);
}

std::unique_ptr<CertificateAuthority> CertificateAuthority::Generate(std::string_view, std::int64_t,
                                                                     std::string* error) {
  return Fail<CertificateAuthority>(error);
}

std::unique_ptr<CertificateAuthority> CertificateAuthority::FromPem(std::string_view,
                                                                    std::string_view,
                                                                    std::string* error) {
  return Fail<CertificateAuthority>(error);
}

std::unique_ptr<TlsSession> TlsSession::Client(const TlsClientConfig&, Socket, std::string_view,
                                               std::string_view, std::string* error) {
  return Fail<TlsSession>(error);
}

std::unique_ptr<TlsSession> TlsSession::Server(const TlsServerConfig&, Socket,
                                               std::shared_ptr<const TlsIdentity>,
                                               std::string* error) {
  return Fail<TlsSession>(error);
}

}  // namespace inetproxy::platform

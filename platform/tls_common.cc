// What both systems' TLS layers share: the failures' texts.
#include "platform/tls.h"

namespace inetproxy::platform {

const char* TlsFailureText(TlsFailure failure) {
  switch (failure) {
    case TlsFailure::None:
      return "no failure";
    case TlsFailure::Expired:
      return "certificate expired";
    case TlsFailure::NotYetValid:
      return "certificate not yet valid";
    case TlsFailure::WrongName:
      return "certificate does not match the host name";
    case TlsFailure::UnknownIssuer:
      return "certificate issuer unknown";
    case TlsFailure::Untrusted:
      return "certificate not trusted";
    case TlsFailure::Protocol:
      return "TLS protocol failure";
    case TlsFailure::PeerClosed:
      return "connection closed during the TLS handshake";
  }
  return "unknown TLS failure";
}

}  // namespace inetproxy::platform

// TLS for the proxy's sockets: sessions towards origins (the client side,
// verifying the server) and towards clients (the server side, presenting a
// leaf certificate of the proxy's own certificate authority), on
// non-blocking sockets that the caller's loop watches; and the certificate
// authority itself (a root made or loaded, leaves minted per host).
//
// Only TLS 1.2 and 1.3 are spoken; renegotiation is refused. A client
// session sends the server name (SNI) unless the host is an address
// literal, offers ALPN "http/1.1" only, verifies the chain against the
// system's trust store plus the extra anchors of its configuration, and
// checks the name (or address) against the certificate. A server session
// offers ALPN "http/1.1" only, so that a client that prefers HTTP/2 falls
// back.
//
// A session reads and writes as platform::Receive and platform::Send do
// (platform/net.h): a count, 0 for the peer's end, -1 with LastError() set;
// EAGAIN when the operation must wait. Which readiness it waits for is
// WantsWritable(): a read may have to send (a key update's answer), a write
// never has to receive once renegotiation is refused, but the question is
// asked the same way for both. A read takes at most one record, into a
// buffer of at least TlsRecordPlaintextSize bytes, and never leaves decrypted
// bytes behind. It takes what the socket holds, though, up to a bound (one
// receive per record rather than one for its header and one for its body),
// so whole records may wait in the session that the socket's readiness no
// longer announces: HasBuffered() says so, and a caller that waits for
// readability reads again without waiting while it is true.
//
// Resumption: a client configuration keeps the sessions of its 1024 most
// recently used origins (resume keys), two per origin; a TLS 1.3 ticket is
// offered once and then leaves the cache, a TLS 1.2 session stays. A
// handshake that fails forgets its origin's sessions. A session dropped
// without Close() may still be resumed. A server configuration keeps no
// session state: clients resume with tickets, under a key the configuration
// makes at random when it is created.
//
// Owns: a TlsClientConfig its trust store and per-origin session cache; a
// TlsServerConfig its settings; a TlsSession its TLS state (never the socket,
// which stays its caller's, and is neither shut down nor closed by it); a
// CertificateAuthority its root key and certificate; a TlsIdentity a leaf's
// certificate and key.
// Threads: configurations, authorities and identities may be used from any
// thread at once once made (the session cache has its own lock); a session
// belongs to one thread at a time.
// Failures: factories return nullptr with a one-line reason in *error (never
// key material); Handshake reports TlsStep::Failed with TlsFailure; reads and
// writes as above. Where TLS is not built (TlsAvailable() false: the Windows
// build), every factory fails with "not available on this system".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace inetproxy::platform {

// False where this build has no TLS; every factory then fails.
bool TlsAvailable();

// The most plaintext one TLS record carries: a read into a buffer this large
// empties the record it takes.
inline constexpr int TlsRecordPlaintextSize = 16384;

// Why a handshake failed, as an error page tells it.
enum class TlsFailure : std::uint8_t {
  None,
  Expired,        // the server's certificate (or one of its chain) expired
  NotYetValid,    // ... is not valid yet
  WrongName,      // the certificate does not name the host asked for
  UnknownIssuer,  // no trusted anchor issued it (self-signed included)
  Untrusted,      // any other verification failure
  Protocol,       // no common version or cipher, a malformed message, ...
  PeerClosed,     // the peer closed or reset during the handshake
};

// A short English text for the failure ("certificate expired", "certificate
// does not match the host name", "certificate issuer unknown", ...).
const char* TlsFailureText(TlsFailure failure);

// What a client session trusts, and the sessions it may resume.
class TlsClientConfig {
 public:
  // The system's trust store plus, when `extraAnchorsFile` is not empty, the
  // certificates of that PEM bundle.
  static std::unique_ptr<TlsClientConfig> Create(const std::string& extraAnchorsFile,
                                                 std::string* error);
  virtual ~TlsClientConfig() = default;
};

// What a server session speaks; its certificate is each session's own.
class TlsServerConfig {
 public:
  static std::unique_ptr<TlsServerConfig> Create(std::string* error);
  virtual ~TlsServerConfig() = default;
};

// A leaf certificate with its private key, ready to be presented.
class TlsIdentity {
 public:
  virtual ~TlsIdentity() = default;
};

// The proxy's certificate authority: an ECDSA P-256 root.
class CertificateAuthority {
 public:
  // A new root (key from the system's random source), its subject naming
  // `commonName`, valid from a day before `nowUnixSeconds` for ten years.
  static std::unique_ptr<CertificateAuthority> Generate(std::string_view commonName,
                                                        std::int64_t nowUnixSeconds,
                                                        std::string* error);
  // An operator's or a saved root: a PEM certificate and its PEM private key
  // (any key type the library signs with), checked to belong together.
  static std::unique_ptr<CertificateAuthority> FromPem(std::string_view certificatePem,
                                                       std::string_view keyPem, std::string* error);
  virtual ~CertificateAuthority() = default;

  // The root's certificate, PEM: what clients are given to trust.
  virtual std::string CertificatePem() const = 0;
  // The root's private key, PEM (PKCS#8, unencrypted): for the caller to
  // keep in an owner-only file, never to show.
  virtual std::string KeyPem() const = 0;
  // A leaf for `host` (a registered name, or an IPv4/IPv6 literal without
  // brackets, which goes into the subject alternative name as an address):
  // valid from an hour before `nowUnixSeconds` for `lifetimeSeconds`,
  // signed by the root, the chain presented being the leaf then the root.
  // Every leaf of one authority carries the same P-256 key, made with the
  // authority, so that a leaf costs one signature and no key generation
  // (bench/tls_bench.cc measures it). A name is letters, digits, '-',
  // '_' and '.', at most 253 of them; anything else fails. Clients refuse
  // leaves valid for more than 398 days: the caller picks the lifetime.
  virtual std::shared_ptr<const TlsIdentity> MintLeaf(std::string_view host,
                                                      std::int64_t nowUnixSeconds,
                                                      std::int64_t lifetimeSeconds,
                                                      std::string* error) const = 0;
};

enum class TlsStep : std::uint8_t {
  Done,       // the handshake is complete
  WantRead,   // call again when the socket is readable
  WantWrite,  // call again when the socket is writable
  Failed,     // failure() says why
};

class TlsSession {
 public:
  // A session towards the server `host` (a name, or an address literal
  // without brackets) on `socket`, which is connected. `resumeKey` names the
  // origin whose cached session may be resumed ("host:port"); the session
  // offers it and, once complete, leaves its own in the cache.
  static std::unique_ptr<TlsSession> Client(const TlsClientConfig& config, Socket socket,
                                            std::string_view host, std::string_view resumeKey,
                                            std::string* error);
  // A session towards a client on `socket`, presenting `identity`.
  static std::unique_ptr<TlsSession> Server(const TlsServerConfig& config, Socket socket,
                                            std::shared_ptr<const TlsIdentity> identity,
                                            std::string* error);
  virtual ~TlsSession() = default;

  // Moves the handshake on as far as the socket lets it.
  virtual TlsStep Handshake() = 0;
  // Why the handshake failed; None before it did. `detail` adds what the
  // library said, for the event that reports it (never key material).
  virtual TlsFailure failure() const = 0;
  virtual std::string detail() const = 0;
  // True when the session resumed a cached one (a client after Done).
  virtual bool resumed() const = 0;

  // As platform::Receive: a count, 0 at the peer's close_notify or end of
  // stream, -1 with LastError() (EAGAIN: wait for WantsWritable() ?
  // writability : readability; a reset or another failure of the socket:
  // its own error; a malformed record or an alert: EPROTO). Never blocks,
  // even on a blocking socket.
  virtual int Receive(void* buffer, int size) = 0;
  // After Receive returned 0: true when the peer ended with close_notify,
  // false when the stream just ended (an incomplete close, which may have
  // cut what came before it: only a length the bytes themselves give tells
  // whether they are whole).
  virtual bool EndedWithCloseNotify() const = 0;
  // As platform::Send: the count taken (the rest is sent again by the
  // caller, from the same or a moved buffer), or -1 with LastError(). After
  // -1 with EAGAIN part of a record may have gone already: the next Send
  // must offer at least the same bytes again (more may follow them).
  virtual int Send(const void* data, int size) = 0;
  // True when the last EAGAIN waits for writability rather than
  // readability.
  virtual bool WantsWritable() const = 0;
  // True when a Receive would return bytes (or the peer's end) without the
  // socket: a whole record already taken from it waits in the session.
  virtual bool HasBuffered() const = 0;
  // True when the session holds any byte taken from the socket that no
  // Receive has returned yet, the part of a record included.
  virtual bool HoldsReceived() const = 0;
  // Sends close_notify once, without waiting; the result is not reported.
  virtual void Close() = 0;
};

}  // namespace inetproxy::platform

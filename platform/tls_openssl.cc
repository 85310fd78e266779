// The TLS layer on OpenSSL 3 (Linux).
//
// OpenSSL never touches a socket itself: each session reads and writes
// through a BIO of ours whose two calls are platform::ReceiveNow and
// platform::Send, so no signal is ever raised, a blocking socket never holds
// the caller, and an OS error comes back in <cerrno> numbering. OpenSSL's
// own read-ahead stays off, so it asks for a record's header and then
// exactly its body; the BIO reads ahead instead: one receive takes what the
// socket holds (up to ReadAheadSize) into the thread's scratch buffer,
// OpenSSL is served from there, and what is left at the end of a call moves
// into the session (HasBuffered tells its caller when that holds a whole
// record). So a record costs one receive rather than two, and an idle
// session holds no read-ahead buffer. OpenSSL's buffers too are released
// while a session is idle.
//
// A client configuration keeps the sessions its origins gave it (TLS 1.3
// tickets arrive after the handshake, so they come in through the
// new-session callback whenever a read meets one): at most SessionOrigins
// origins, least recently used first out, each with at most
// SessionsPerOrigin sessions. A TLS 1.3 ticket is used once and leaves the
// cache when offered; a TLS 1.2 session stays for the next connection.
//
// A server configuration keeps no sessions at all: resumption is by tickets
// (stateless, under the configuration's own random ticket key), so a client
// costs the server no memory once its session ends.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"
#include "platform/tls.h"

namespace inetproxy::platform {
namespace {

// How many origins a client configuration remembers sessions for, and how
// many sessions of each: a ticket is spent by the connection that offers
// it, so two let two connections opened together both resume.
constexpr std::size_t SessionOrigins = 1024;
constexpr std::size_t SessionsPerOrigin = 2;

// ALPN, in the wire's form: one length byte, then the name.
// A record's header, and the most one receive of the BIO takes: a whole
// record of the largest size a peer may send (TLS 1.2's ciphertext may
// exceed the plaintext by 2048 bytes) with its header.
constexpr int RecordHeaderSize = 5;
constexpr int ReadAheadSize = RecordHeaderSize + 16384 + 2048;

// The bytes one receive took beyond what OpenSSL asked for, for the session
// whose call is under way on this thread (a thread runs one session's call
// at a time); the call moves what is left into its session before it
// returns.
struct ReadAhead {
  const void* owner = nullptr;
  int start = 0;
  int end = 0;
  char bytes[ReadAheadSize];
};

ReadAhead& ThreadReadAhead() {
  thread_local std::unique_ptr<ReadAhead> scratch = std::make_unique<ReadAhead>();
  return *scratch;
}

constexpr unsigned char AlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct OpenSslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// The reason of the newest error OpenSSL queued on this thread, or `fallback`.
std::string LibraryReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// Fails a factory: the reason into *error, the thread's queue emptied.
template <typename T>
std::unique_ptr<T> Fail(std::string* error, std::string reason) {
  if (error != nullptr) *error = std::move(reason);
  ERR_clear_error();
  return nullptr;
}

// Versions, renegotiation, partial writes, no read-ahead, idle buffers
// released: what every context of ours shares. Ciphers, key-exchange groups
// and signature algorithms stay as the system's OpenSSL configuration sets
// them, the machine's policy (a system that puts P-384 first pays for it in
// every handshake: see bench/tls_bench.cc).
bool ConfigureContext(SSL_CTX* context) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) return false;
  // A peer's end without close_notify reads as the end, as the header
  // promises, rather than as a fatal error, which would also spoil the
  // session for resumption.
  SSL_CTX_set_options(
      context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(context, 0);
  return true;
}

// ---------------------------------------------------------------------------
// The client's session cache.

class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache() {
    MutexLock hold(&mutex_);
    for (Entry& entry : entries_) {
      for (SSL_SESSION* session : entry.sessions) SSL_SESSION_free(session);
    }
  }
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // Takes over the caller's reference to `session`.
  void Put(const std::string& key, SSL_SESSION* session) EXCLUDES(mutex_) {
    std::vector<SSL_SESSION*> dropped;
    {
      MutexLock hold(&mutex_);
      auto found = index_.find(key);
      if (found == index_.end()) {
        entries_.push_front(Entry{key, {}});
        index_.emplace(entries_.front().key, entries_.begin());
        if (entries_.size() > SessionOrigins) {
          Entry& oldest = entries_.back();
          dropped.insert(dropped.end(), oldest.sessions.begin(), oldest.sessions.end());
          index_.erase(oldest.key);
          entries_.pop_back();
        }
      } else {
        entries_.splice(entries_.begin(), entries_, found->second);
      }
      std::vector<SSL_SESSION*>& sessions = entries_.front().sessions;
      sessions.push_back(session);
      if (sessions.size() > SessionsPerOrigin) {
        dropped.push_back(sessions.front());
        sessions.erase(sessions.begin());
      }
    }
    for (SSL_SESSION* old : dropped) SSL_SESSION_free(old);
  }

  // A reference to a session to offer for `key`, newest first, or nullptr.
  // A TLS 1.3 session leaves the cache; sessions past their lifetime are
  // dropped on the way.
  SSL_SESSION* Take(const std::string& key) EXCLUDES(mutex_) {
    std::vector<SSL_SESSION*> dropped;
    SSL_SESSION* chosen = nullptr;
    {
      MutexLock hold(&mutex_);
      auto found = index_.find(key);
      if (found == index_.end()) return nullptr;
      std::vector<SSL_SESSION*>& sessions = found->second->sessions;
      std::time_t now = std::time(nullptr);
      while (!sessions.empty() && chosen == nullptr) {
        SSL_SESSION* newest = sessions.back();
        sessions.pop_back();
        if (SSL_SESSION_is_resumable(newest) != 1 ||
            SSL_SESSION_get_time(newest) + SSL_SESSION_get_timeout(newest) <= now) {
          dropped.push_back(newest);
          continue;
        }
        chosen = newest;
        if (SSL_SESSION_get_protocol_version(newest) != TLS1_3_VERSION) {
          SSL_SESSION_up_ref(newest);
          sessions.push_back(newest);
        }
      }
      if (sessions.empty()) {
        entries_.erase(found->second);
        index_.erase(found);
      } else {
        entries_.splice(entries_.begin(), entries_, found->second);
      }
    }
    for (SSL_SESSION* old : dropped) SSL_SESSION_free(old);
    return chosen;
  }

  // Drops every session of `key`: its origin failed a handshake.
  void Forget(const std::string& key) EXCLUDES(mutex_) {
    std::vector<SSL_SESSION*> dropped;
    {
      MutexLock hold(&mutex_);
      auto found = index_.find(key);
      if (found == index_.end()) return;
      dropped = std::move(found->second->sessions);
      entries_.erase(found->second);
      index_.erase(found);
    }
    for (SSL_SESSION* old : dropped) SSL_SESSION_free(old);
  }

 private:
  struct Entry {
    std::string key;
    std::vector<SSL_SESSION*> sessions;  // oldest first
  };

  Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // most recently used first
  // Keys point into the entries' own key strings.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_ GUARDED_BY(mutex_);
};

// ---------------------------------------------------------------------------
// Configurations and identities.

int NewClientSession(SSL* ssl, SSL_SESSION* session);

class OpenSslClientConfig final : public TlsClientConfig {
 public:
  Owned<SSL_CTX> context;
  // Sessions come and go while the configuration is shared read-only.
  mutable SessionCache cache;
};

class OpenSslServerConfig final : public TlsServerConfig {
 public:
  Owned<SSL_CTX> context;
};

class OpenSslIdentity final : public TlsIdentity {
 public:
  Owned<X509> leaf;
  Owned<EVP_PKEY> key;
  Owned<STACK_OF(X509)> chain;  // the certificates presented after the leaf
};

// The server picks "http/1.1" when the client offers it and answers without
// ALPN otherwise, so that a client offering only h2 decides for itself.
int SelectAlpn(SSL*, const unsigned char** selected, unsigned char* selectedLength,
               const unsigned char* offered, unsigned int offeredLength, void*) {
  unsigned int at = 0;
  while (at < offeredLength) {
    unsigned int length = offered[at];
    if (length > offeredLength - at - 1) break;
    if (length == AlpnHttp11[0] && std::memcmp(offered + at + 1, AlpnHttp11 + 1, length) == 0) {
      *selected = offered + at + 1;
      *selectedLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Refuses to ask for a pass phrase: an encrypted key is not read.
int NoPassPhrase(char*, int, int, void*) {
  return -1;
}

// ---------------------------------------------------------------------------
// Sessions and their BIO.

TlsFailure FailureOfVerification(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TlsFailure::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsFailure::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsFailure::WrongName;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TlsFailure::UnknownIssuer;
    default:
      return TlsFailure::Untrusted;
  }
}

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(Owned<SSL> ssl, Socket socket) : ssl_(std::move(ssl)), socket_(socket) {}
  ~OpenSslSession() override {
    // OpenSSL spoils the session of a connection freed without a shutdown
    // sent, as if it had failed; a connection its caller simply dropped
    // (done with an origin, or timed out) may be resumed all the same.
    // A fatal error has already spoilt it.
    if (done_) SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_SENT_SHUTDOWN);
    ssl_.reset();
    ERR_clear_error();
  }

  // Set up by the factories before the first step.
  void BecomeClient(const OpenSslClientConfig* config, std::string resumeKey) {
    client_ = config;
    resumeKey_ = std::move(resumeKey);
  }
  void Keep(std::shared_ptr<const TlsIdentity> identity) { identity_ = std::move(identity); }
  SSL* ssl() const { return ssl_.get(); }

  TlsStep Handshake() override {
    if (done_) return TlsStep::Done;
    if (failure_ != TlsFailure::None) return TlsStep::Failed;
    BeginCall();
    int result = SSL_do_handshake(ssl_.get());
    KeepReadAhead();
    if (result == 1) {
      done_ = true;
      return TlsStep::Done;
    }
    int reason = SSL_get_error(ssl_.get(), result);
    if (reason == SSL_ERROR_WANT_READ) {
      wantsWritable_ = false;
      return TlsStep::WantRead;
    }
    if (reason == SSL_ERROR_WANT_WRITE) {
      wantsWritable_ = true;
      return TlsStep::WantWrite;
    }
    long verification = SSL_get_verify_result(ssl_.get());
    if (client_ != nullptr && verification != X509_V_OK) {
      failure_ = FailureOfVerification(verification);
      detail_ = X509_verify_cert_error_string(verification);
    } else if (transportError_ != 0) {
      failure_ = TlsFailure::PeerClosed;
      detail_ = std::strerror(transportError_);
    } else if (transportEnded_) {
      failure_ = TlsFailure::PeerClosed;
      detail_ = "the peer closed the connection";
    } else {
      failure_ = TlsFailure::Protocol;
      detail_ = LibraryReason("handshake failed");
    }
    if (client_ != nullptr && !resumeKey_.empty()) client_->cache.Forget(resumeKey_);
    ERR_clear_error();
    return TlsStep::Failed;
  }

  TlsFailure failure() const override { return failure_; }
  std::string detail() const override { return detail_; }
  bool resumed() const override { return done_ && SSL_session_reused(ssl_.get()) == 1; }
  bool EndedWithCloseNotify() const override {
    return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  int Receive(void* buffer, int size) override {
    if (size <= 0) {
      SetLastError(EINVAL);
      return -1;
    }
    BeginCall();
    int got = SSL_read(ssl_.get(), buffer, size);
    KeepReadAhead();
    if (got > 0) return got;
    return Unsuccessful(got, true);
  }

  int Send(const void* data, int size) override {
    if (size <= 0) {
      SetLastError(EINVAL);
      return -1;
    }
    BeginCall();
    int sent = SSL_write(ssl_.get(), data, size);
    KeepReadAhead();
    if (sent > 0) return sent;
    return Unsuccessful(sent, false);
  }

  bool WantsWritable() const override { return wantsWritable_; }

  bool HasBuffered() const override {
    if (SSL_pending(ssl_.get()) > 0) return true;
    std::size_t held = kept_.size() - keptStart_;
    if (held < RecordHeaderSize) return false;
    const auto* header = reinterpret_cast<const unsigned char*>(kept_.data() + keptStart_);
    std::size_t length = (static_cast<std::size_t>(header[3]) << 8) | header[4];
    return held >= RecordHeaderSize + length;
  }

  bool HoldsReceived() const override {
    return keptStart_ < kept_.size() || SSL_has_pending(ssl_.get()) == 1;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    BeginCall();
    if (done_) SSL_shutdown(ssl_.get());
    KeepReadAhead();
    ERR_clear_error();
  }

  // The BIO's two calls. A read is served from what an earlier receive took
  // first (the session's, then this call's scratch), and only then from the
  // socket, so the bytes reach OpenSSL in the order they came.
  int TransportRead(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;  // a receive of nothing would read as the peer's end
    if (keptStart_ < kept_.size()) {
      int take =
          static_cast<int>(std::min(kept_.size() - keptStart_, static_cast<std::size_t>(size)));
      std::memcpy(buffer, kept_.data() + keptStart_, take);
      keptStart_ += take;
      if (keptStart_ == kept_.size()) {
        // Given back: an idle session holds no read-ahead.
        std::string().swap(kept_);
        keptStart_ = 0;
      }
      return take;
    }
    ReadAhead& ahead = ThreadReadAhead();
    if (ahead.owner == this && ahead.start < ahead.end) {
      int take = std::min(ahead.end - ahead.start, size);
      std::memcpy(buffer, ahead.bytes + ahead.start, take);
      ahead.start += take;
      return take;
    }
    int got;
    if (size >= ReadAheadSize) {
      got = ReceiveNow(socket_, buffer, size);
    } else {
      got = ReceiveNow(socket_, ahead.bytes, ReadAheadSize);
      if (got > size) {
        ahead.owner = this;
        ahead.start = size;
        ahead.end = got;
        got = size;
      }
      if (got > 0) std::memcpy(buffer, ahead.bytes, got);
    }
    if (got > 0) return got;
    if (got == 0) {
      transportEnded_ = true;
      return 0;
    }
    int error = LastError();
    if (error == EAGAIN || error == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      transportError_ = error;
    }
    return -1;
  }
  int TransportWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    int sent = platform::Send(socket_, data, size);
    if (sent >= 0) return sent;
    int error = LastError();
    if (error == EAGAIN || error == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      transportError_ = error;
    }
    return -1;
  }

  // The new-session callback's half: the session goes into the cache.
  bool Remember(SSL_SESSION* session) {
    if (client_ == nullptr || resumeKey_.empty()) return false;
    client_->cache.Put(resumeKey_, session);
    return true;
  }

 private:
  // OpenSSL's error queue is the thread's; a stale entry would change what
  // SSL_get_error says about this call.
  void BeginCall() {
    ERR_clear_error();
    transportError_ = 0;
  }

  // At the end of each call: what this call's receives took and OpenSSL did
  // not ask for leaves the thread's scratch for the session, before the
  // thread serves another session.
  void KeepReadAhead() {
    ReadAhead& ahead = ThreadReadAhead();
    if (ahead.owner != this) return;
    if (ahead.start < ahead.end) {
      kept_.erase(0, keptStart_);
      keptStart_ = 0;
      kept_.append(ahead.bytes + ahead.start, static_cast<std::size_t>(ahead.end - ahead.start));
    }
    ahead.owner = nullptr;
    ahead.start = 0;
    ahead.end = 0;
  }

  // A read or write that moved no bytes: a wait, the end, or a failure.
  int Unsuccessful(int result, bool reading) {
    int reason = SSL_get_error(ssl_.get(), result);
    int error = EPROTO;
    switch (reason) {
      case SSL_ERROR_WANT_READ:
        wantsWritable_ = false;
        error = EAGAIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        wantsWritable_ = true;
        error = EAGAIN;
        break;
      case SSL_ERROR_ZERO_RETURN:
        if (reading) {
          ERR_clear_error();
          return 0;
        }
        error = EPIPE;
        break;
      default:
        if (transportError_ != 0) {
          error = transportError_;
        } else if (transportEnded_) {
          // The peer's end without close_notify reads as the end of the
          // stream; the framing above tells whether anything was cut.
          if (reading) {
            ERR_clear_error();
            return 0;
          }
          error = EPIPE;
        }
        break;
    }
    ERR_clear_error();
    SetLastError(error);
    return -1;
  }

  Owned<SSL> ssl_;
  Socket socket_;
  const OpenSslClientConfig* client_ = nullptr;
  std::string resumeKey_;
  std::shared_ptr<const TlsIdentity> identity_;
  TlsFailure failure_ = TlsFailure::None;
  std::string detail_;
  bool done_ = false;
  bool closed_ = false;
  bool wantsWritable_ = false;
  bool transportEnded_ = false;  // a receive saw the peer's end
  // Bytes received and not yet given to OpenSSL, from keptStart_ on.
  std::string kept_;
  std::size_t keptStart_ = 0;
  int transportError_ = 0;  // the OS error of this call's transport, 0 for none
};

int BioWrite(BIO* bio, const char* data, int size) {
  return static_cast<OpenSslSession*>(BIO_get_data(bio))->TransportWrite(bio, data, size);
}

int BioRead(BIO* bio, char* buffer, int size) {
  return static_cast<OpenSslSession*>(BIO_get_data(bio))->TransportRead(bio, buffer, size);
}

long BioControl(BIO*, int command, long, void*) {
  // Writes go straight to the socket: there is nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The one BIO type, made once and kept for the process's life.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "proxy socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, BioWrite);
      BIO_meth_set_read(made, BioRead);
      BIO_meth_set_ctrl(made, BioControl);
      BIO_meth_set_create(made, BioCreate);
    }
    return made;
  }();
  return method;
}

int NewClientSession(SSL* ssl, SSL_SESSION* session) {
  auto* owner = static_cast<OpenSslSession*>(SSL_get_app_data(ssl));
  return owner != nullptr && owner->Remember(session) ? 1 : 0;
}

// A session on `socket` around `ssl`, with our BIO; nullptr with the reason.
std::unique_ptr<OpenSslSession> MakeSession(SSL_CTX* context, Socket socket, std::string* error) {
  if (socket == NoSocket) return Fail<OpenSslSession>(error, "no socket");
  BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return Fail<OpenSslSession>(error, "cannot make the socket's BIO type");
  Owned<SSL> ssl(SSL_new(context));
  Owned<BIO> bio(BIO_new(method));
  if (ssl == nullptr || bio == nullptr) {
    return Fail<OpenSslSession>(error, "cannot make a TLS session: " + LibraryReason("no memory"));
  }
  SSL* raw = ssl.get();
  auto session = std::make_unique<OpenSslSession>(std::move(ssl), socket);
  BIO_set_data(bio.get(), session.get());
  BIO* shared = bio.release();
  SSL_set_bio(raw, shared, shared);
  SSL_set_app_data(raw, session.get());
  return session;
}

// ---------------------------------------------------------------------------
// The certificate authority.

// A positive serial of 128 random bits (the top one clear).
bool SetRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  bytes[0] |= 0x40;  // always 16 bytes long
  Owned<BIGNUM> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number != nullptr &&
         BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetValidity(X509* certificate, std::int64_t from, std::int64_t until) {
  return ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<std::time_t>(from)) !=
             nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<std::time_t>(until)) != nullptr;
}

// An extension written as OpenSSL's configuration text; only constant texts
// come here, never a host.
bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

Owned<EVP_PKEY> NewP256Key() {
  return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The digest a signature with `key` takes: none for the EdDSA keys, which
// hash for themselves.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519") == 1 || EVP_PKEY_is_a(key, "ED448") == 1) return nullptr;
  return EVP_sha256();
}

std::string ToPem(const std::function<int(BIO*)>& write) {
  // Secure memory, cleansed when freed: a key's text passes through it.
  Owned<BIO> bio(BIO_new(BIO_s_secmem()));
  if (bio == nullptr || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// A host name fit for a certificate: letters, digits, '-', '_' and '.', at
// most 253 of them; anything else is no name a client could have asked for.
bool IsCertificateName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
    if (!fits) return false;
  }
  return true;
}

class OpenSslAuthority final : public CertificateAuthority {
 public:
  OpenSslAuthority(Owned<X509> root, Owned<EVP_PKEY> rootKey, Owned<EVP_PKEY> leafKey)
      : root_(std::move(root)), rootKey_(std::move(rootKey)), leafKey_(std::move(leafKey)) {
    // Fills the certificate's cached extension data now, before threads
    // share it.
    X509_check_ca(root_.get());
  }

  std::string CertificatePem() const override {
    return ToPem([this](BIO* bio) { return PEM_write_bio_X509(bio, root_.get()); });
  }

  std::string KeyPem() const override {
    return ToPem([this](BIO* bio) {
      return PEM_write_bio_PKCS8PrivateKey(bio, rootKey_.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr);
    });
  }

  std::shared_ptr<const TlsIdentity> MintLeaf(std::string_view host, std::int64_t nowUnixSeconds,
                                              std::int64_t lifetimeSeconds,
                                              std::string* error) const override {
    IpAddress address;
    bool literal = ParseIpLiteral(host, &address);
    if (!literal && !IsCertificateName(host)) {
      return Fail<const TlsIdentity>(error, "the host is neither a name nor an address");
    }
    if (lifetimeSeconds <= 0) return Fail<const TlsIdentity>(error, "the lifetime is not positive");
    std::string name = literal ? FormatIpAddress(address) : std::string(host);

    Owned<X509> leaf(X509_new());
    if (leaf == nullptr || X509_set_version(leaf.get(), X509_VERSION_3) != 1 ||
        !SetRandomSerial(leaf.get()) ||
        !SetValidity(leaf.get(), nowUnixSeconds - 3600, nowUnixSeconds - 3600 + lifetimeSeconds) ||
        X509_set_pubkey(leaf.get(), leafKey_.get()) != 1 ||
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(root_.get())) != 1) {
      return Fail<const TlsIdentity>(error, "cannot make a certificate: " + LibraryReason("?"));
    }
    // The common name says the host too, for the clients that show it; a
    // name longer than a common name may be stands in the alternative name
    // alone, which then is critical, as an empty subject requires.
    bool inSubject = name.size() <= 64;
    if (inSubject &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.data()),
                                   static_cast<int>(name.size()), -1, 0) != 1) {
      return Fail<const TlsIdentity>(error, "cannot name the certificate: " + LibraryReason("?"));
    }
    Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* entry = GENERAL_NAME_new();
    bool named = names != nullptr && entry != nullptr;
    if (named && literal) {
      ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
      int length = address.family == IpFamily::V4 ? 4 : 16;
      named = bytes != nullptr && ASN1_OCTET_STRING_set(bytes, address.bytes.data(), length) == 1;
      if (named) {
        GENERAL_NAME_set0_value(entry, GEN_IPADD, bytes);
      } else {
        ASN1_OCTET_STRING_free(bytes);
      }
    } else if (named) {
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      named = text != nullptr && ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
      if (named) {
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
      } else {
        ASN1_IA5STRING_free(text);
      }
    }
    if (named && sk_GENERAL_NAME_push(names.get(), entry) > 0) {
      entry = nullptr;
    } else {
      named = false;
    }
    GENERAL_NAME_free(entry);
    if (!named || X509_add1_ext_i2d(leaf.get(), NID_subject_alt_name, names.get(),
                                    inSubject ? 0 : 1, X509V3_ADD_DEFAULT) != 1) {
      return Fail<const TlsIdentity>(error,
                                     "cannot name the certificate's host: " + LibraryReason("?"));
    }

    X509V3_CTX context;
    X509V3_set_ctx(&context, root_.get(), leaf.get(), nullptr, nullptr, 0);
    if (!AddExtension(leaf.get(), &context, NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(leaf.get(), &context, NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(leaf.get(), &context, NID_ext_key_usage, "serverAuth") ||
        !AddExtension(leaf.get(), &context, NID_subject_key_identifier, "hash") ||
        !AddExtension(leaf.get(), &context, NID_authority_key_identifier, "keyid:always")) {
      return Fail<const TlsIdentity>(error, "cannot extend the certificate: " + LibraryReason("?"));
    }
    if (X509_sign(leaf.get(), rootKey_.get(), DigestFor(rootKey_.get())) <= 0) {
      return Fail<const TlsIdentity>(error, "cannot sign the certificate: " + LibraryReason("?"));
    }

    auto identity = std::make_shared<OpenSslIdentity>();
    identity->leaf = std::move(leaf);
    EVP_PKEY_up_ref(leafKey_.get());
    identity->key.reset(leafKey_.get());
    identity->chain.reset(sk_X509_new_null());
    if (identity->chain == nullptr || X509_up_ref(root_.get()) != 1) {
      return Fail<const TlsIdentity>(error, "no memory for the certificate chain");
    }
    if (sk_X509_push(identity->chain.get(), root_.get()) <= 0) {
      X509_free(root_.get());
      return Fail<const TlsIdentity>(error, "no memory for the certificate chain");
    }
    return identity;
  }

 private:
  Owned<X509> root_;
  Owned<EVP_PKEY> rootKey_;
  // Every leaf of this authority carries this one key, made with the
  // authority: a leaf then costs one signature, not a key generation.
  Owned<EVP_PKEY> leafKey_;
};

}  // namespace

bool TlsAvailable() {
  return true;
}

std::unique_ptr<TlsClientConfig> TlsClientConfig::Create(const std::string& extraAnchorsFile,
                                                         std::string* error) {
  auto config = std::make_unique<OpenSslClientConfig>();
  config->context.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = config->context.get();
  if (context == nullptr || !ConfigureContext(context)) {
    return Fail<TlsClientConfig>(error, "cannot make a TLS context: " + LibraryReason("?"));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return Fail<TlsClientConfig>(error,
                                 "cannot use the system's trust store: " + LibraryReason("?"));
  }
  if (!extraAnchorsFile.empty() &&
      SSL_CTX_load_verify_locations(context, extraAnchorsFile.c_str(), nullptr) != 1) {
    return Fail<TlsClientConfig>(error, "cannot read the trust anchors in " + extraAnchorsFile +
                                            ": " + LibraryReason("no certificate found"));
  }
  // set_alpn_protos answers 0 for success.
  if (SSL_CTX_set_alpn_protos(context, AlpnHttp11, sizeof AlpnHttp11) != 0) {
    return Fail<TlsClientConfig>(error, "cannot offer ALPN: " + LibraryReason("?"));
  }
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, NewClientSession);
  return config;
}

std::unique_ptr<TlsServerConfig> TlsServerConfig::Create(std::string* error) {
  auto config = std::make_unique<OpenSslServerConfig>();
  config->context.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* context = config->context.get();
  if (context == nullptr || !ConfigureContext(context)) {
    return Fail<TlsServerConfig>(error, "cannot make a TLS context: " + LibraryReason("?"));
  }
  SSL_CTX_set_alpn_select_cb(context, SelectAlpn, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return config;
}

std::unique_ptr<CertificateAuthority> CertificateAuthority::Generate(std::string_view commonName,
                                                                     std::int64_t nowUnixSeconds,
                                                                     std::string* error) {
  constexpr std::int64_t Day = 24 * 60 * 60;
  Owned<EVP_PKEY> key = NewP256Key();
  Owned<EVP_PKEY> leafKey = NewP256Key();
  if (key == nullptr || leafKey == nullptr) {
    return Fail<CertificateAuthority>(error, "cannot make a key: " + LibraryReason("?"));
  }
  Owned<X509> root(X509_new());
  if (root == nullptr || X509_set_version(root.get(), X509_VERSION_3) != 1 ||
      !SetRandomSerial(root.get()) ||
      !SetValidity(root.get(), nowUnixSeconds - Day, nowUnixSeconds - Day + 3652 * Day) ||
      X509_set_pubkey(root.get(), key.get()) != 1) {
    return Fail<CertificateAuthority>(error, "cannot make a certificate: " + LibraryReason("?"));
  }
  X509_NAME* subject = X509_get_subject_name(root.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(root.get(), subject) != 1) {
    return Fail<CertificateAuthority>(error,
                                      "cannot use the common name: " + LibraryReason("not a name"));
  }
  X509V3_CTX context;
  X509V3_set_ctx(&context, root.get(), root.get(), nullptr, nullptr, 0);
  if (!AddExtension(root.get(), &context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(root.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(root.get(), &context, NID_subject_key_identifier, "hash") ||
      !AddExtension(root.get(), &context, NID_authority_key_identifier, "keyid:always")) {
    return Fail<CertificateAuthority>(error,
                                      "cannot extend the certificate: " + LibraryReason("?"));
  }
  if (X509_sign(root.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail<CertificateAuthority>(error, "cannot sign the certificate: " + LibraryReason("?"));
  }
  return std::make_unique<OpenSslAuthority>(std::move(root), std::move(key), std::move(leafKey));
}

std::unique_ptr<CertificateAuthority> CertificateAuthority::FromPem(std::string_view certificatePem,
                                                                    std::string_view keyPem,
                                                                    std::string* error) {
  // Larger texts are no certificate and key, and would not fit the
  // library's int lengths.
  constexpr std::size_t LargestPem = 1 << 20;
  if (certificatePem.size() > LargestPem || keyPem.size() > LargestPem) {
    return Fail<CertificateAuthority>(error, "the certificate or the key is too large");
  }
  Owned<BIO> certificateText(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  Owned<BIO> keyText(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (certificateText == nullptr || keyText == nullptr) {
    return Fail<CertificateAuthority>(error, "no memory for the certificate authority");
  }
  Owned<X509> root(PEM_read_bio_X509(certificateText.get(), nullptr, NoPassPhrase, nullptr));
  if (root == nullptr) {
    return Fail<CertificateAuthority>(error, "the certificate is no PEM certificate");
  }
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, NoPassPhrase, nullptr));
  if (key == nullptr) {
    return Fail<CertificateAuthority>(error, "the key is no unencrypted PEM private key");
  }
  if (X509_check_private_key(root.get(), key.get()) != 1) {
    return Fail<CertificateAuthority>(error, "the key does not belong to the certificate");
  }
  if (X509_check_ca(root.get()) < 1) {
    return Fail<CertificateAuthority>(error, "the certificate is not a certificate authority's");
  }
  Owned<EVP_PKEY> leafKey = NewP256Key();
  if (leafKey == nullptr) {
    return Fail<CertificateAuthority>(error, "cannot make a key: " + LibraryReason("?"));
  }
  ERR_clear_error();
  return std::make_unique<OpenSslAuthority>(std::move(root), std::move(key), std::move(leafKey));
}

std::unique_ptr<TlsSession> TlsSession::Client(const TlsClientConfig& config, Socket socket,
                                               std::string_view host, std::string_view resumeKey,
                                               std::string* error) {
  const auto& client = static_cast<const OpenSslClientConfig&>(config);
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return Fail<TlsSession>(error, "no host name to verify");
  }
  std::unique_ptr<OpenSslSession> session = MakeSession(client.context.get(), socket, error);
  if (session == nullptr) return nullptr;
  SSL* ssl = session->ssl();
  std::string name(host);
  IpAddress address;
  bool set = true;
  if (ParseIpLiteral(name, &address)) {
    // An address is checked against the certificate's addresses and is
    // never sent as a server name.
    set = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), address.bytes.data(),
                                    address.family == IpFamily::V4 ? 4 : 16) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!set) return Fail<TlsSession>(error, "cannot use the host name: " + LibraryReason("?"));
  std::string key(resumeKey);
  if (!key.empty()) {
    SSL_SESSION* cached = client.cache.Take(key);
    if (cached != nullptr) {
      SSL_set_session(ssl, cached);
      SSL_SESSION_free(cached);
    }
  }
  session->BecomeClient(&client, std::move(key));
  SSL_set_connect_state(ssl);
  ERR_clear_error();
  return session;
}

std::unique_ptr<TlsSession> TlsSession::Server(const TlsServerConfig& config, Socket socket,
                                               std::shared_ptr<const TlsIdentity> identity,
                                               std::string* error) {
  const auto& server = static_cast<const OpenSslServerConfig&>(config);
  const auto* presented = static_cast<const OpenSslIdentity*>(identity.get());
  if (presented == nullptr) return Fail<TlsSession>(error, "no certificate to present");
  std::unique_ptr<OpenSslSession> session = MakeSession(server.context.get(), socket, error);
  if (session == nullptr) return nullptr;
  SSL* ssl = session->ssl();
  if (SSL_use_cert_and_key(ssl, presented->leaf.get(), presented->key.get(), presented->chain.get(),
                           1) != 1) {
    return Fail<TlsSession>(error, "cannot present the certificate: " + LibraryReason("?"));
  }
  session->Keep(std::move(identity));
  SSL_set_accept_state(ssl);
  ERR_clear_error();
  return session;
}

}  // namespace inetproxy::platform

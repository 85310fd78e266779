/*
 * Runs up to three nginx servers with TLS on loopback ports, which differ in the certificate they
 * present: valid, expired, or made out to another name. The first Start creates a test CA and the
 * leaf certificates with the openssl tool; each Start then writes a configuration, launches nginx
 * and waits until it listens, trying another port when the picked one was taken. The origins share
 * one leaf key and one directory of served files. What openssl and the servers print is kept for
 * Output.
 */
#include "tests/support/tls_origin.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"
#include "platform/thread.h"

namespace inetproxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int StartWaitMs = 10000;
constexpr int OpensslWaitMs = 20000;
// Starts on picked ports that another process took in between.
constexpr int PortAttempts = 5;

// Looked up by the numeric value of TlsOriginKind, so the order must follow its enumerators. The
// names also serve as directory names for the origins and as file names for their requests and
// certificates.
const char* const KindNames[] = {"good", "expired", "wrong-name"};

std::string MakeDirectory() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::string pattern = (error ? std::string("/tmp") : base.string()) + "/tls-origin-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The stream is closed before its state is checked, because buffered bytes may reach the disk only
// then and a failure would otherwise go unseen.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

std::size_t Index(TlsOriginKind kind) {
  return static_cast<std::size_t>(kind);
}

// The signing side of `openssl ca`: a database in the directory, every
// extension of a request (its alternative names) copied, and a server
// leaf's constraints added.
std::string CaConfiguration(const std::string& ca) {
  return "[ca]\n"
         "default_ca = test_ca\n"
         "[test_ca]\n"
         "database = " +
         ca + "/index.txt\n" + "new_certs_dir = " + ca + "\n" + "serial = " + ca + "/serial\n" +
         "default_md = sha256\n"
         "policy = any_name\n"
         "unique_subject = no\n"
         "copy_extensions = copy\n"
         "email_in_dn = no\n"
         "x509_extensions = leaf\n"
         "[any_name]\n"
         "commonName = supplied\n"
         "[leaf]\n"
         "basicConstraints = critical, CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid\n";
}

// One process without workers, so that the kill of the record's process
// ends the whole origin; every path inside the directory, so that nothing
// of the system's nginx is read or written.
std::string NginxConfiguration(const std::string& directory, const std::string& name,
                               std::uint16_t port, const std::string& certificate,
                               const std::string& key) {
  const std::string own = directory + "/" + name;
  // Errors go to standard error, where the process record collects them and Start looks for a port
  // already in use. The root is the directory shared by the origins, so a file put there by
  // AddFile is served whatever the kind.
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         own + "/nginx.pid;\n" +
         "error_log stderr warn;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  server_tokens off;\n"
         "  client_body_temp_path " +
         own + "/body;\n" + "  proxy_temp_path " + own + "/proxy;\n" + "  fastcgi_temp_path " +
         own + "/fastcgi;\n" + "  uwsgi_temp_path " + own + "/uwsgi;\n" + "  scgi_temp_path " +
         own + "/scgi;\n" +
         "  types {\n"
         "    text/html html;\n"
         "    text/css css;\n"
         "    image/png png;\n"
         "    application/javascript js;\n"
         "    text/plain txt;\n"
         "  }\n"
         "  default_type application/octet-stream;\n"
         "  keepalive_requests 100000;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) + " ssl;\n" + "    ssl_certificate " + certificate + ";\n" +
         "    ssl_certificate_key " + key + ";\n" +
         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         "    root " +
         directory + "/files;\n" +
         "  }\n"
         "}\n";
}

}  // namespace

TlsOrigins::TlsOrigins() : directory(MakeDirectory()) {
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::create_directories(directory + "/files", ignored);
}

TlsOrigins::~TlsOrigins() {
  // The servers are ended before the directory they work in is removed.
  for (std::size_t i = 0; i < origins.size(); ++i) Stop(static_cast<TlsOriginKind>(i));
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

// Runs one openssl command to its end and reports whether it exited with 0. The first argument
// names the subcommand and is quoted in the failure text, so the list must not be empty.
bool TlsOrigins::RunOpenssl(const std::vector<std::string>& arguments) {
  ChildProcess* child = StartChild("/usr/bin/openssl", arguments, {});
  if (child == nullptr) {
    certificateOutput += "could not start openssl\n";
    return false;
  }
  std::string output;
  auto deadline = Clock::now() + std::chrono::milliseconds(OpensslWaitMs);
  // The reading is done in the condition: it takes the output as it comes, so that a full pipe
  // cannot block the child, until the call reports a negative result or the time is up.
  while (ReadChildOutput(child, &output, 50) >= 0 && Clock::now() < deadline) {
  }
  int code = WaitChild(child, 1000);
  DestroyChild(child);
  if (code == 0) return true;
  certificateOutput += "openssl " + arguments[0] + " ended with " + std::to_string(code) + ":\n";
  certificateOutput += output;
  return false;
}

bool TlsOrigins::MakeCertificates() {
  // Set only after the last leaf is signed, so a failed attempt is repeated from the beginning by
  // the next Start, with the database and serial files written anew.
  if (certificatesMade) return true;
  if (directory.empty()) return false;
  const std::string ca = directory + "/ca";
  std::error_code error;
  std::filesystem::create_directories(ca, error);
  // `openssl ca` needs both files to exist before its first signature: an empty database, and the
  // next serial number in hexadecimal. The three leaves get 1000, 1001 and 1002.
  if (error || !WriteFile(ca + "/index.txt", "") || !WriteFile(ca + "/serial", "1000\n") ||
      !WriteFile(ca + "/ca.cnf", CaConfiguration(ca))) {
    certificateOutput += "could not write the CA's files in " + ca + "\n";
    return false;
  }
  // One key for the three leaves: what differs between them is the names
  // and the dates, and each key costs a generation.
  if (!RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", CaKeyFile(), "-out", CaFile(), "-subj", "/CN=internet-proxy test CA",
                   "-days", "30", "-addext", "basicConstraints=critical,CA:true", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"}) ||
      !RunOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   KeyFile()})) {
    return false;
  }
  // The permissions are replaced, not added to, which leaves each key with mode 0600.
  for (const std::string& key : {CaKeyFile(), KeyFile()}) {
    std::filesystem::permissions(
        key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    if (error) {
      certificateOutput += "could not make " + key + " owner-only\n";
      return false;
    }
  }
  // What sets one leaf apart from the others; `validity` holds the options that are appended to
  // the signing command.
  struct Leaf {
    TlsOriginKind kind;
    const char* subject;
    const char* names;
    std::vector<std::string> validity;
  };
  const Leaf leaves[] = {
      {TlsOriginKind::Good,
       "/CN=127.0.0.1",
       "subjectAltName=IP:127.0.0.1,DNS:localhost",
       {"-days", "30"}},
      // Dates of the past: `openssl ca` takes them as they are, where
      // `x509 -req` only counts days from now.
      {TlsOriginKind::Expired,
       "/CN=127.0.0.1",
       "subjectAltName=IP:127.0.0.1,DNS:localhost",
       {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"}},
      {TlsOriginKind::WrongName,
       "/CN=wrong-name.invalid",
       "subjectAltName=DNS:wrong-name.invalid",
       {"-days", "30"}},
  };
  for (const Leaf& leaf : leaves) {
    const std::string request = ca + "/" + KindNames[Index(leaf.kind)] + ".csr";
    // "-batch" signs without asking for confirmation, which nobody could give here, and "-notext"
    // leaves just the PEM block in the certificate file.
    std::vector<std::string> sign = {
        "ca",       "-batch",     "-config", ca + "/ca.cnf", "-cert", CaFile(),
        "-keyfile", CaKeyFile(),  "-in",     request,        "-out",  CertificateFile(leaf.kind),
        "-notext",  "-preserveDN"};
    sign.insert(sign.end(), leaf.validity.begin(), leaf.validity.end());
    // The request must be written before it can be signed. It carries the alternative names, and
    // the signing command adds the dates.
    if (!RunOpenssl({"req", "-new", "-key", KeyFile(), "-subj", leaf.subject, "-addext", leaf.names,
                     "-out", request}) ||
        !RunOpenssl(sign)) {
      return false;
    }
  }
  certificatesMade = true;
  return true;
}

bool TlsOrigins::Start(TlsOriginKind kind) {
  Origin& origin = origins[Index(kind)];
  if (origin.process) return true;
  if (!MakeCertificates()) return false;
  for (int attempt = 0;; ++attempt) {
    // A new port is picked for each attempt, as the previous one may now belong to another
    // process.
    origin.port = FreeLoopbackPort();
    if (origin.port == 0) return false;
    if (StartOnce(kind, &origin)) return true;
    // Another process may have taken the picked port before nginx bound it;
    // any other failure is the test's to see.
    bool portTaken = origin.process && origin.process->WaitOutputEnd(StartWaitMs) &&
                     origin.process->CountLines("Address already in use") > 0;
    // Attempts count from 0, so the fifth failure, with attempt at 4, is the last. The process
    // record is left in place here, and Output can still show what nginx wrote.
    if (!portTaken || attempt + 1 == PortAttempts) {
      origin.port = 0;
      return false;
    }
    // Destroying the record kills whatever still runs, before the next attempt clears the
    // directory it used.
    origin.process.reset();
  }
}

// Makes one attempt on the port already stored in the origin. On failure the caller finds the
// reason in the process record, if nginx got as far as being launched.
bool TlsOrigins::StartOnce(TlsOriginKind kind, Origin* origin) {
  const std::string name = KindNames[Index(kind)];
  const std::string own = directory + "/" + name;
  std::error_code error;
  // A process file left by an earlier run would make the wait below believe that the new nginx
  // already listens.
  std::filesystem::remove_all(own, error);
  std::filesystem::create_directories(own, error);
  const std::string configuration = own + "/nginx.conf";
  if (error || !WriteFile(configuration, NginxConfiguration(directory, name, origin->port,
                                                            CertificateFile(kind), KeyFile()))) {
    return false;
  }
  origin->process = std::make_unique<ProxyProcess>();
  // "-e" sends errors from before the configuration is read to standard error as well, and "-p"
  // makes the origin's own directory the prefix for relative paths.
  if (!origin->process->StartProgram("/usr/sbin/nginx",
                                     {"-e", "stderr", "-p", own, "-c", configuration}, {})) {
    return false;
  }
  // nginx writes its process file once it holds its listener: a port that
  // answers before then may be somebody else's.
  auto deadline = Clock::now() + std::chrono::milliseconds(StartWaitMs);
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(own + "/nginx.pid", error)) {
      return WaitForLoopbackPort(origin->port, StartWaitMs);
    }
    // Pauses 20 ms between two looks at the process file and gives up early when nginx has ended,
    // for instance because it could not bind.
    if (origin->process->WaitExit(20) >= 0) return false;
  }
  return false;
}

// Stopping an origin that was never started counts as success. The port is forgotten, so the next
// Start picks a new one and URLs made earlier no longer apply.
bool TlsOrigins::Stop(TlsOriginKind kind) {
  Origin& origin = origins[Index(kind)];
  if (!origin.process) return true;
  origin.process->SendSignal(ChildSignal::Kill);
  bool ended = origin.process->WaitExit(StartWaitMs) >= 0;
  origin.process.reset();
  origin.port = 0;
  return ended;
}

// The path is the one in the URL and must begin with a slash: "/a/b.html" is stored as
// files/a/b.html, with the directory in between created. It needs no running origin, and an
// existing file is overwritten.
bool TlsOrigins::AddFile(const std::string& path, const std::string& bytes) {
  if (directory.empty() || path.empty() || path[0] != '/') return false;
  std::filesystem::path file = directory + "/files" + path;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  return !error && WriteFile(file.string(), bytes);
}

std::uint16_t TlsOrigins::Port(TlsOriginKind kind) const {
  return origins[Index(kind)].port;
}

// The path is appended as it is and so must bring its own leading slash. Call it after Start,
// since the port is 0 until then.
std::string TlsOrigins::Url(TlsOriginKind kind, const std::string& path,
                            const std::string& host) const {
  return "https://" + host + ":" + std::to_string(Port(kind)) + path;
}

std::string TlsOrigins::CaFile() const {
  return directory + "/ca/ca.pem";
}

std::string TlsOrigins::CaKeyFile() const {
  return directory + "/ca/ca.key";
}

std::string TlsOrigins::CertificateFile(TlsOriginKind kind) const {
  return directory + "/ca/" + KindNames[Index(kind)] + ".pem";
}

std::string TlsOrigins::KeyFile() const {
  return directory + "/ca/leaf.key";
}

// The messages from making the certificates come first, then the output of each origin that has a
// process record, under its kind's name.
std::string TlsOrigins::Output() {
  std::string output = certificateOutput;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (!origins[i].process) continue;
    output += std::string("origin ") + KindNames[i] + ":\n" + origins[i].process->Output();
  }
  return output;
}

}  // namespace inetproxy::testing

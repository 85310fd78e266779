// The access log: the line format, the bounded queue and the writer thread.
#include "proxy/access_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/events.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

namespace inetproxy {

// The shared state of the log. The file itself is the writer's alone.
struct AccessLog::State {
  explicit State(AccessLogSeams given) : seams(given) {}

  // Fixed at the construction.
  const AccessLogSeams seams;
  // Read without the lock by callers deciding whether to gather a record;
  // the queue itself is judged under the lock.
  std::atomic<bool> enabled{false};
  // Set by Open before `enabled`, read by Log after it.
  std::atomic<AccessLogFormat> format{AccessLogFormat::Squid};
  // Every line lost, over every episode; read without the lock.
  std::atomic<std::int64_t> lostTotal{0};

  platform::Mutex guard;
  // The writer waits on it for lines, a reopen or the close.
  platform::CondVar work{&guard};
  // The close waits on it for the writer's end.
  platform::CondVar writerEnded{&guard};

  bool open GUARDED_BY(guard) = false;  // lines are taken
  bool closing GUARDED_BY(guard) = false;
  bool writerRunning GUARDED_BY(guard) = false;
  bool reopenAsked GUARDED_BY(guard) = false;
  std::string path GUARDED_BY(guard);
  // Whole lines, each with its line end, oldest first.
  std::string queued GUARDED_BY(guard);
  int queuedLines GUARDED_BY(guard) = 0;

  // The episode of lost lines in progress: none while lostLines is 0.
  std::int64_t lostLines GUARDED_BY(guard) = 0;
  int lostError GUARDED_BY(guard) = 0;  // the last failed write's; 0: only a full queue
  std::int64_t episodeStarted GUARDED_BY(guard) = 0;  // steady clock
};

namespace {

using AccessLogState = AccessLog::State;

const char* KindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::Fetch:
      return "fetch";
    case AccessKind::Replay:
      return "replay";
    case AccessKind::Tunnel:
      return "tunnel";
  }
  return "-";
}

// A text field: "-" for none or empty; bytes outside 0x21 to 0x7E and '%'
// as %XX, so that no field ever holds a blank or a line end.
void AppendField(std::string* line, const char* text) {
  if (text == nullptr || text[0] == '\0') {
    line->push_back('-');
    return;
  }
  static constexpr char Hex[] = "0123456789ABCDEF";
  for (const char* p = text; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x21 || byte > 0x7E || byte == '%') {
      line->push_back('%');
      line->push_back(Hex[byte >> 4]);
      line->push_back(Hex[byte & 0x0F]);
    } else {
      line->push_back(static_cast<char>(byte));
    }
  }
}

void AppendAddress(std::string* line, const platform::IpAddress& address) {
  if (address.family == platform::IpFamily::None) {
    line->push_back('-');
    return;
  }
  line->append(platform::FormatIpAddress(address));
}

// Starts an episode of lost lines, or adds to the one in progress.
void CountLost(AccessLogState* log, std::int64_t lines, int error) REQUIRES(log->guard) {
  if (lines <= 0) return;
  log->lostTotal.fetch_add(lines, std::memory_order_relaxed);
  if (log->lostLines == 0) log->episodeStarted = platform::SteadyMilliseconds();
  log->lostLines += lines;
  if (error != 0) log->lostError = error;
}

// What an ended episode left for its report.
struct EpisodeReport {
  std::string path;
  std::int64_t lostLines = 0;
  int error = 0;
};

// Ends the episode in progress, if any, and returns what to report.
EpisodeReport EndEpisode(AccessLogState* log) REQUIRES(log->guard) {
  EpisodeReport report;
  if (log->lostLines == 0) return report;
  report.path = log->path;
  report.lostLines = log->lostLines;
  report.error = log->lostError;
  log->lostLines = 0;
  log->lostError = 0;
  return report;
}

// Reported without the lock held: the event sink may be slow.
void Report(const EpisodeReport& report) {
  if (report.lostLines == 0) return;
  if (report.error != 0) {
    LogMessage("Access log %s: %" PRId64 " lines lost (errno = %d)", report.path.c_str(),
               report.lostLines, report.error);
  } else {
    LogMessage("Access log %s: %" PRId64 " lines lost (queue full)", report.path.c_str(),
               report.lostLines);
  }
}

// The file as the writer holds it.
struct WriterFile {
  platform::FileHandle handle = platform::NoFile;
  bool standardOutput = false;
  // The last write stopped within a line: the next write first ends it.
  bool partialLine = false;
};

// One round of the writer's work, taken from the queue under the lock.
struct Work {
  std::string lines;
  int lineCount = 0;
  bool reopen = false;
  bool last = false;  // the close was asked: no line can come after these
  std::string path;
  // The lines lost so far in the episode when the batch was taken: more
  // while it is written means the queue is still overflowing.
  std::int64_t lostAtTake = 0;
};

// Waits until there is work: lines, a reopen, the close, or an episode that
// has lasted long enough to be reported (returned in *report).
void TakeWork(AccessLogState* log, Work* work, EpisodeReport* report) EXCLUDES(log->guard) {
  platform::MutexLock hold(&log->guard);
  for (;;) {
    if (!log->queued.empty() || log->reopenAsked || log->closing) break;
    if (log->lostLines == 0) {
      log->work.Wait(&log->guard);
      continue;
    }
    std::int64_t left =
        log->episodeStarted + log->seams.episodeMilliseconds - platform::SteadyMilliseconds();
    if (left <= 0) break;
    log->work.WaitFor(&log->guard, static_cast<int>(std::min<std::int64_t>(left, 60 * 1000)));
  }
  // An episode that has gone on this long is reported now and counted anew.
  if (log->lostLines != 0 &&
      platform::SteadyMilliseconds() - log->episodeStarted >= log->seams.episodeMilliseconds) {
    *report = EndEpisode(log);
  }
  // The emptied buffer goes back as the queue's storage, so that the two
  // take turns without a new allocation for every batch.
  work->lines.clear();
  work->lines.swap(log->queued);
  work->lineCount = log->queuedLines;
  log->queuedLines = 0;
  work->reopen = log->reopenAsked;
  log->reopenAsked = false;
  work->last = log->closing;
  work->path = log->path;
  work->lostAtTake = log->lostLines;
}

// A close that fails may have lost what the kernel still held of the
// file's last lines (on a network file system, say): said, not counted.
void CloseLogFile(WriterFile* file, const std::string& path) {
  if (file->standardOutput || file->handle == platform::NoFile) return;
  if (!platform::CloseFile(file->handle)) {
    LogMessage("Access log %s: close failed (errno = %d)", path.c_str(), platform::LastError());
  }
  file->handle = platform::NoFile;
}

// Opens the file at its path again; on failure the handle stays none and
// the next batch tries again.
void Reopen(WriterFile* file, const std::string& path, int* error) {
  if (file->standardOutput) return;
  CloseLogFile(file, path);
  file->partialLine = false;
  file->handle = platform::OpenAppendFile(path.c_str());
  if (file->handle == platform::NoFile) *error = platform::LastError();
}

int CountLineEnds(const char* bytes, std::size_t n) {
  return static_cast<int>(std::count(bytes, bytes + n, '\n'));
}

// Writes a batch; returns the lines lost (0 when all were written) and the
// error of the failure in *error.
int WriteBatch(AccessLogWriteFunction write, WriterFile* file, const Work& work, int* error) {
  if (file->handle == platform::NoFile) return work.lineCount;
  if (file->partialLine) {
    if (write(file->handle, "\n", 1) != 1) {
      *error = platform::LastError();
      return work.lineCount;
    }
    file->partialLine = false;
  }
  std::size_t written = write(file->handle, work.lines.data(), work.lines.size());
  if (written == work.lines.size()) return 0;
  *error = platform::LastError();
  if (*error == 0) *error = EIO;
  if (written > 0) file->partialLine = work.lines[written - 1] != '\n';
  // Every line whose end was not written is lost, the cut one included.
  return CountLineEnds(work.lines.data() + written, work.lines.size() - written);
}

// The writer holds the state until its very end: the close returns once the
// writer has said it ended, while the writer still leaves the state's lock.
struct WriterStart {
  std::shared_ptr<AccessLogState> state;
  WriterFile file;
};

void WriterThread(void* argument) {
  std::shared_ptr<AccessLogState> state = std::move(static_cast<WriterStart*>(argument)->state);
  WriterFile file = static_cast<WriterStart*>(argument)->file;
  delete static_cast<WriterStart*>(argument);
  AccessLogState& log = *state;
  Work work;
  for (;;) {
    EpisodeReport longEpisode;
    TakeWork(&log, &work, &longEpisode);
    Report(longEpisode);
    int error = 0;
    if (work.reopen || (file.handle == platform::NoFile && work.lineCount > 0)) {
      Reopen(&file, work.path, &error);
    }
    int lost = work.lineCount > 0 ? WriteBatch(log.seams.write, &file, work, &error) : 0;
    // Closed before the episode's report, so that the event follows the
    // file's last line.
    if (work.last) CloseLogFile(&file, work.path);
    EpisodeReport ended;
    {
      platform::MutexLock hold(&log.guard);
      if (lost > 0) CountLost(&log, lost, error);
      // The episode is over once a batch was written whole while no line
      // was lost, or when the log closes.
      bool recovered = lost == 0 && work.lineCount > 0 && log.lostLines == work.lostAtTake;
      if (recovered || work.last) ended = EndEpisode(&log);
    }
    Report(ended);
    if (work.last) break;
  }
  platform::MutexLock hold(&log.guard);
  log.writerRunning = false;
  log.writerEnded.SignalAll();
}

void ReopenLog(AccessLogState* log) {
  platform::MutexLock hold(&log->guard);
  if (!log->open) return;
  log->reopenAsked = true;
  log->work.Signal();
}

}  // namespace

namespace {

bool IsTimeLimit(const char* reason) {
  return std::strcmp(reason, "client-timeout") == 0 || std::strcmp(reason, "origin-timeout") == 0 ||
         std::strcmp(reason, "client-stalled") == 0;
}

bool IsRefusal(const char* reason) {
  return reason != nullptr &&
         (std::strcmp(reason, "refused") == 0 || std::strcmp(reason, "over-capacity") == 0 ||
          std::strcmp(reason, "no-descriptors") == 0);
}

// The squid layout's fields from the method on. Where no request line was
// read, squid's words for it: a refused client that sent none by the
// refusal, or a request that could not be read.
void AppendSquidTail(std::string* line, const AccessRecord& record) {
  bool noMethod = record.method == nullptr || record.method[0] == '\0';
  bool noTarget = record.target == nullptr || record.target[0] == '\0';
  if (noMethod) {
    line->append("NONE");
  } else {
    AppendField(line, record.method);
  }
  line->push_back(' ');
  if (!noTarget) {
    AppendField(line, record.target);
  } else if (IsRefusal(record.reason)) {
    line->append("error:transaction-end-before-headers");
  } else {
    line->append("error:invalid-request");
  }
  line->append(" - ");
  if (record.serverAddress.family == platform::IpFamily::None) {
    line->append("HIER_NONE/-");
  } else {
    line->append(record.throughUpstream ? "FIRSTUP_PARENT/" : "HIER_DIRECT/");
    line->append(platform::FormatIpAddress(record.serverAddress));
  }
  line->push_back(' ');
  AppendField(line, record.contentType);
}

}  // namespace

std::string SquidResult(const AccessRecord& record) {
  if (IsRefusal(record.reason)) return "TCP_DENIED";
  std::string result;
  switch (record.kind) {
    case AccessKind::Fetch:
      result = "TCP_MISS";
      break;
    case AccessKind::Replay:
      result = record.recordingName != nullptr && record.recordingName[0] != '\0' ? "TCP_HIT"
                                                                                  : "TCP_MISS";
      break;
    case AccessKind::Tunnel:
      result = "TCP_TUNNEL";
      break;
  }
  // Bytes the server sent past a response's end cut nothing of it.
  if (record.reason != nullptr && std::strcmp(record.reason, "origin-extra-bytes") != 0) {
    result += IsTimeLimit(record.reason) ? "_TIMEDOUT" : "_ABORTED";
  }
  return result;
}

std::string FormatAccessLine(const AccessRecord& record, std::int64_t endMilliseconds,
                             AccessLogFormat format) {
  std::string line;
  line.reserve(96 + (record.method != nullptr ? std::strlen(record.method) : 0) +
               (record.target != nullptr ? std::strlen(record.target) : 0));
  char text[96];
  std::int64_t end = std::max<std::int64_t>(endMilliseconds, 0);
  std::snprintf(text, sizeof text, "%" PRId64 ".%03d %6" PRId64 " ", end / 1000,
                static_cast<int>(end % 1000),
                std::max<std::int64_t>(record.durationMilliseconds, 0));
  line.append(text);
  AppendAddress(&line, record.clientAddress);
  std::string result =
      format == AccessLogFormat::Squid ? SquidResult(record) : KindName(record.kind);
  std::snprintf(text, sizeof text, " %s/%03d %" PRId64 " ", result.c_str(),
                std::clamp(record.status, 0, 999), std::max<std::int64_t>(record.bytesSent, 0));
  line.append(text);
  if (format == AccessLogFormat::Squid) {
    AppendSquidTail(&line, record);
    line.push_back('\n');
    return line;
  }
  AppendField(&line, record.method);
  line.push_back(' ');
  AppendField(&line, record.target);
  line.push_back(' ');
  AppendField(&line, record.recordingName);
  line.push_back(' ');
  AppendField(&line, record.reason);
  line.push_back('\n');
  return line;
}

AccessLog::AccessLog(AccessLogSeams seams) : state_(std::make_shared<State>(seams)) {}

AccessLog::~AccessLog() {
  Close();
}

bool AccessLog::Open(const char* path, AccessLogFormat format) {
  if (path == nullptr || path[0] == '\0') return true;
  AccessLogState& log = *state_;
  {
    platform::MutexLock hold(&log.guard);
    if (log.open || log.writerRunning) return true;
  }
  WriterFile file;
  file.standardOutput = std::strcmp(path, "-") == 0;
  file.handle =
      file.standardOutput ? platform::StandardOutputFile() : platform::OpenAppendFile(path);
  if (file.handle == platform::NoFile) {
    int error = platform::LastError();
    LogMessage("Unable to open access log %s (errno = %d)", path, error);
    platform::SetLastError(error);
    return false;
  }
  auto* start = new (std::nothrow) WriterStart{state_, file};
  {
    platform::MutexLock hold(&log.guard);
    log.path = path;
    log.queued.clear();
    log.queuedLines = 0;
    log.lostLines = 0;
    log.lostError = 0;
    log.closing = false;
    log.reopenAsked = false;
    log.open = start != nullptr;
    log.writerRunning = log.open;
  }
  log.format.store(format);
  if (start != nullptr && platform::StartDetachedThread(WriterThread, start)) {
    log.enabled.store(true);
    return true;
  }
  int error = start == nullptr ? ENOMEM : platform::LastError();
  delete start;
  {
    platform::MutexLock hold(&log.guard);
    log.open = false;
    log.writerRunning = false;
  }
  if (!file.standardOutput) platform::CloseFile(file.handle);
  LogMessage("Unable to start the access log writer (errno = %d)", error);
  platform::SetLastError(error);
  return false;
}

bool AccessLog::Enabled() const {
  return state_->enabled.load(std::memory_order_relaxed);
}

void AccessLog::Log(const AccessRecord& record) {
  if (!Enabled()) return;
  AccessLogState& log = *state_;
  std::string line;
  bool formatted = true;
  try {
    line = FormatAccessLine(record, platform::NowMilliseconds(), log.format.load());
  } catch (const std::bad_alloc&) {
    formatted = false;
  }
  platform::MutexLock hold(&log.guard);
  if (!log.open) return;
  if (!formatted || log.queuedLines >= AccessLogQueueLines ||
      log.queued.size() + line.size() > AccessLogQueueBytes) {
    CountLost(&log, 1, 0);
    return;
  }
  bool wasEmpty = log.queued.empty();
  try {
    log.queued.append(line);
  } catch (const std::bad_alloc&) {
    CountLost(&log, 1, 0);
    return;
  }
  log.queuedLines += 1;
  // The writer waits only while the queue is empty.
  if (wasEmpty) log.work.Signal();
}

std::int64_t AccessLog::LinesLost() const {
  return state_->lostTotal.load(std::memory_order_relaxed);
}

void AccessLog::Reopen() {
  ReopenLog(state_.get());
}

std::function<void()> AccessLog::ReopenRequest() const {
  return [state = state_] { ReopenLog(state.get()); };
}

void AccessLog::Close() {
  AccessLogState& log = *state_;
  platform::MutexLock hold(&log.guard);
  if (!log.open) return;
  log.enabled.store(false);
  log.open = false;
  log.closing = true;
  log.work.Signal();
  while (log.writerRunning) log.writerEnded.Wait(&log.guard);
  log.closing = false;
}

}  // namespace inetproxy

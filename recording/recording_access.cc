// A connection's access to a Recording: attach, write, read, release.
//
// Every operation holds the table lock, then the Recording's own lock, for
// its whole work on the Recording and its stream, so the one stream that a
// fetch and its replays share is never used by two threads at once; each
// connection positions it at its own offset before every access.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/events.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"

namespace inetproxy {

RecordingClock recordingClock = {&platform::NowSeconds, &platform::SleepMilliseconds,
                                 &platform::WaitPeerLeaving};

namespace {

int OpenForFetch(RecordingUse* use, const char* url) {
  TableHold hold;
  if (!hold.InService() || use->recording != nullptr) return 0;
  Recording* recording = AddRecording(url);
  if (recording == nullptr) return 0;
  use->recording = recording;
  RecordingHold recordingHold(recording->lock);
  std::string path;
  std::FILE* file = platform::CreateUniqueFile(platform::TempDirectory(), "QV2", &path);
  int error = platform::LastError();
  if (path.empty()) {
    LogMessage("Fail to create temp file for URL %s", url);
  } else {
    recording->path = path;
    use->offset = 0;
    if (file == nullptr) {
      LogMessage("Fail to create temp file %s (errno = %d)", path.c_str(), error);
    }
  }
  if (file == nullptr) {
    // The failed Recording stays, complete, incomplete and without a file,
    // until the janitor removes it; lookups pass over it to older ones.
    recording->incomplete = 1;
    MarkComplete(recording, recordingClock.nowSeconds());
    use->recording = nullptr;
    return 0;
  }
  recording->file = file;
  recording->users += 1;
  return 1;
}

// Outcome of one lookup of a replay.
enum class Lookup { Attached, Failed, NotFound };

Lookup AttachNewest(RecordingUse* use, const char* key, bool firstAttempt) {
  TableHold hold;
  if (!hold.InService()) return Lookup::Failed;
  if (firstAttempt && use->recording != nullptr) return Lookup::Failed;
  Recording* recording = FindRecording(key);
  if (recording == nullptr) return Lookup::NotFound;
  RecordingHold recordingHold(recording->lock);
  if (recording->file == nullptr) {
    recording->file = platform::OpenForReading(recording->path.c_str());
    if (recording->file == nullptr) {
      LogMessage("Fail to open temp file %s (errno = %d)", recording->path.c_str(),
                 platform::LastError());
      return Lookup::Failed;
    }
  }
  recording->users += 1;
  RefreshIdle(recording);
  use->recording = recording;
  return Lookup::Attached;
}

// A replay waits up to a minute for its recording to appear, looking once a
// second with the table lock released in between. It gives up early when
// its client has gone, and at the first look after a stop.
//
// Between looks it watches the client rather than sleeping, so that a client
// that leaves gives its thread and descriptor back within milliseconds, not
// after the minute. Here a client that shuts down its sending side counts as
// gone, although a half-close is no departure anywhere else (the relays still
// answer such a client): on the wire a client that closed and one that only
// half-closed send the same FIN, and nothing tells them apart short of
// writing to them. Keeping every FIN'd waiter for the whole minute would let
// abandoned waits pile up; ending at once costs a half-closed client only
// the recording that might still have appeared: it gets the 404 page at
// once, which it can still read, instead of after the minute.
int OpenForReplay(RecordingUse* use, const char* key, const platform::Socket* client) {
  for (int attempt = 1;; ++attempt) {
    switch (AttachNewest(use, key, attempt == 1)) {
      case Lookup::Attached:
        return 1;
      case Lookup::Failed:
        return 0;
      case Lookup::NotFound:
        break;
    }
    if (attempt >= ReplayLookupAttempts) return 0;
    if (client == nullptr || *client == platform::NoSocket ||
        platform::HasPendingTrouble(*client) ||
        recordingClock.waitClientLeaving(*client, ReplayLookupPauseMilliseconds)) {
      return 0;
    }
  }
}

}  // namespace

int OpenRecording(RecordingUse* use, const char* key, const platform::Socket* client) {
  return use->role == RecordingRole::Writer ? OpenForFetch(use, key)
                                            : OpenForReplay(use, key, client);
}

std::int64_t WriteRecording(RecordingUse* use, const char* data, int n) {
  TableHold hold;
  Recording* recording = use->recording;
  if (!hold.InService() || recording == nullptr) return -1;
  RecordingHold recordingHold(recording->lock);
  if (recording->file == nullptr || WritesEnded(recording) || n < 0) return -1;
  if (n == 0) return 0;
  std::size_t written = 0;
  bool stored = platform::SeekStream(recording->file, use->offset);
  if (stored) {
    written = std::fwrite(data, 1, static_cast<std::size_t>(n), recording->file);
    use->offset += static_cast<std::int64_t>(written);
    recording->length += static_cast<std::int64_t>(written);
    // Flushed before the locks go, so that a replay's next read sees it.
    stored = written == static_cast<std::size_t>(n) && std::fflush(recording->file) == 0;
  }
  if (stored) return n;
  // Bytes that could not be stored would leave a gap that later writes
  // skip over, and a replay would read zeros where the server sent data.
  // Storing nothing more keeps the file an exact prefix of the response:
  // replays get that prefix and end once the fetch releases the Recording.
  int error = platform::LastError();
  EndWrites(recording);
  recording->incomplete = 1;
  std::clearerr(recording->file);
  LogMessage("Fail to write temp file %s (errno = %d)", recording->path.c_str(), error);
  return -1;
}

int ReadRecording(RecordingUse* use, char* buffer, int size) {
  TableHold hold;
  Recording* recording = use->recording;
  if (!hold.InService() || recording == nullptr) return -1;
  RecordingHold recordingHold(recording->lock);
  if (recording->file == nullptr) return -1;
  if (size <= 0) return 0;
  if (!platform::SeekStream(recording->file, use->offset)) return -1;
  std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), recording->file);
  // The end-of-file mark (and any read error) would otherwise stay with
  // the shared stream for the next user.
  std::clearerr(recording->file);
  if (got > 0) {
    use->offset += static_cast<std::int64_t>(got);
    return static_cast<int>(got);
  }
  // `complete` is set only after the fetch's last write, so a reader gets
  // every byte before it sees the end.
  return recording->complete != 0 ? -1 : 0;
}

void RecordingFileName(const RecordingUse* use, char* name, std::size_t size) {
  if (name == nullptr || size == 0) return;
  name[0] = '\0';
  TableHold hold;
  Recording* recording = use->recording;
  if (!hold.InService() || recording == nullptr) return;
  RecordingHold recordingHold(recording->lock);
  const std::string& path = recording->path;
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t length = std::min(path.size() - start, size - 1);
  path.copy(name, length, start);
  name[length] = '\0';
}

void MarkRecordingIncomplete(RecordingUse* use) {
  TableHold hold;
  Recording* recording = use->recording;
  if (!hold.InService() || recording == nullptr || use->role != RecordingRole::Writer) return;
  RecordingHold recordingHold(recording->lock);
  recording->incomplete = 1;
}

int ReleaseRecording(RecordingUse* use) {
  TableHold hold;
  Recording* recording = use->recording;
  if (recording == nullptr) return 0;
  if (!hold.InService()) {
    // After the stop nobody touches a Recording; what this one holds goes
    // with the process.
    use->recording = nullptr;
    return 0;
  }
  bool detached = IsDetached(recording);
  {
    RecordingHold recordingHold(recording->lock);
    if (use->role == RecordingRole::Writer) {
      recording->complete = 1;
      recording->completedAt = recordingClock.nowSeconds();
    }
    // A detached Recording has no stream left but still counts its users.
    if (recording->file != nullptr || detached) {
      recording->users -= 1;
      if (recording->users <= 0 && recording->file != nullptr) {
        std::fclose(recording->file);
        recording->file = nullptr;
      }
    }
  }
  use->recording = nullptr;
  if (detached) {
    if (recording->users <= 0) FreeDetached(recording);
  } else {
    RefreshIdle(recording);
  }
  return 1;
}

}  // namespace inetproxy

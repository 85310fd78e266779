// Replays of recordings made by other members of the fleet: the lookup in a
// key's index of the newest recording that starts after the local newest,
// and reading its stream from the first piece, following it with blocking
// reads of at most 100 ms while its fetch runs, until its end entry; a small
// response held whole in its state comes with the lookup, and needs no read.
// A running recording whose lease lapsed (its member died) has lost its
// state: a read that finds it so ends the replay as cut, and the lookup that
// finds it so deletes what is left of it.
//
// Connections: each remote replay of a stream owns one connection from the
// lookup to its release; idle ones wait in a small pool (its own lock,
// poolLock in remote_reader.cc, never held with another lock). Every connect and
// command has a time limit (a quarter of a second for a lookup's, half a
// second for a read's), and after a connect or a command that failed for
// lack of an answer lookups leave Redis alone for a second; the replay
// itself waits for a lookup only ReplayFleetAnswerMilliseconds
// (recording/recording_table.h). A read that fails ends its replay as cut.
//
// Owns: the pool, and each RemoteRecording with its connection.
// Threads: the workers' pool, each call on its own RemoteRecording.
// Failures: the lookup gives none (the replay goes on locally); a read -1.
#pragma once

#include <cstdint>

#include "fleet/redis_connection.h"
#include "recording/recording_hooks.h"

namespace inetproxy {

// Sets where lookups connect. Before the hooks are set.
void ConfigureRemoteReader(const RedisEndpoint& endpoint);

// The hooks (recording/recording_hooks.h).
RemoteRecording* FindNewerRemote(const char* key, std::uint64_t localOrder);
int ReadRemote(RemoteRecording* remote, char* buffer, int size);
void ReleaseRemote(RemoteRecording* remote);

}  // namespace inetproxy

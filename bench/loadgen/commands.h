// The subcommands of the load generator; each prints a table and one JSON line and returns the
// process exit status.
#pragma once

#include "loadgen/common.h"

namespace loadgen {

int cmdRelay(const Args& a);
int cmdPairs(const Args& a);
int cmdMesh(const Args& a);
int cmdCluster(const Args& a);
int cmdIdle(const Args& a);
// The hidden generator process of `idle --nodes` (started by it, driven over a pipe).
int cmdIdleWorker(const Args& a);
int cmdFanout(const Args& a);
int cmdFlood(const Args& a);

}  // namespace loadgen

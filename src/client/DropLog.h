// The WARN lines that tell the host which of its messages a send queue
// dropped: those past the stream's deadline and those a full DropOldest
// queue made room for. Reports come from SendQueue::takeDropReport() and
// dueReport(), which hand each drop over once.
//
// Threads: as TaggedLog, from any thread.
#pragma once

#include <string>

#include "client/SendQueue.h"
#include "client/TaggedLog.h"

namespace quicclient::client {

// Logs dropped (nothing when it holds none) under the stream's label.
void logDrops(const SendQueue::DropReport& dropped, const std::string& label, const TaggedLog& log);

}  // namespace quicclient::client

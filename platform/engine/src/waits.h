// What the engine says while it waits for another user (a lock held within the
// retry period, another session's write within the busy timeout): the wait
// notifier that the host sets (engine::setWaitNotifier) hears what the wait is
// for when it starts, and "" when it ends.
#pragma once

#include <functional>
#include <string>

namespace engine::detail {

bool waitNotifierSet();
void notifyWait(const std::string& waitingFor);

// "5 s", "300 ms": how long a wait may last, as a message says it.
std::string waitBound(int ms);

// Whom a wait for the store's one writer waits for ("bob (session "2")"),
// as the session that is about to begin a write knows it; a store's busy
// wait asks while it lasts.  Empty: not known.
void setBusyWaitFor(std::function<std::string()> who);
std::string busyWaitFor();

}  // namespace engine::detail

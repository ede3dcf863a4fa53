#include "net/TIdListenerThread.h"

#include <poll.h>

#include <exception>
#include <vector>

#include "net/TIdTCPServer.h"

namespace pellark {

// The component's wake event ends the wait once the listener is stopped.
// The listening sockets are non-blocking: a socket polled readable whose
// connection someone else took first (the same socket handed twice, another
// process on it) costs one accept that answers EAGAIN, never a wait.
void TIdListenerThread::Run() {
  server_.CollectListening(waits_, kinds_);
  // A failed wait counts as one in which nothing became pending.
  const int ready = ::poll(waits_.data(), waits_.size(), TIdTCPServer::kAcceptWait);
  if (ready <= 0 || Stopped()) return;
  // The last entry is the wake event: readable only once the listener stops.
  for (std::size_t i = 0; i + 1 < waits_.size(); ++i) {
    const pollfd& wait = waits_[i];
    if (wait.revents == 0 || Stopped()) continue;
    bool goOn = false;
    try {
      goOn = server_.AcceptConnection(wait.fd, kinds_[i]);
    } catch (const std::exception&) {
      // Out of memory for one connection: that connection is lost, the
      // listener is not.
    }
    if (!goOn) Pause();
  }
}

// A pause so that a shortage does not become a busy loop; short, so the
// listener recovers quickly.  It waits on the wake event alone, so a stop
// ends it at once.
void TIdListenerThread::Pause() {
  if (waits_.empty()) return;
  pollfd wake = waits_.back();
  wake.revents = 0;
  ::poll(&wake, 1, static_cast<int>(TIdTCPServer::kAcceptBackoff.count()));
}

void TIdListenerThread::AfterRun() {
  server_.CloseBindings();
}

}  // namespace pellark

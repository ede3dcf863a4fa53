#include "net/TIdListenerThread.h"

#include <poll.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "net/TIdTCPServer.h"

namespace pellark {

// The component's wake event ends the wait once the listener is stopped.
void TIdListenerThread::Run() {
  server_.CollectListening(waits_, kinds_);
  // A failed wait counts as one in which nothing became pending.
  const int ready = ::poll(waits_.data(), waits_.size(), TIdTCPServer::kAcceptWait);
  if (ready <= 0 || Stopped()) return;
  // The last entry is the wake event: readable only once the listener stops.
  for (std::size_t i = 0; i + 1 < waits_.size(); ++i) {
    const pollfd& wait = waits_[i];
    if (wait.revents == 0 || Stopped()) continue;
    try {
      server_.AcceptConnection(wait.fd, kinds_[i]);
    } catch (const std::exception&) {
      // Out of memory for one connection: that connection is lost, the
      // listener is not.  Pause so a shortage does not become a busy loop.
      std::this_thread::sleep_for(TIdTCPServer::kAcceptBackoff);
    }
  }
}

void TIdListenerThread::AfterRun() {
  server_.CloseBindings();
}

}  // namespace pellark

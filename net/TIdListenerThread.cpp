#include "net/TIdListenerThread.h"

#include <poll.h>

#include <vector>

#include "net/TIdTCPServer.h"

namespace pellark {

void TIdListenerThread::Run() {
  const std::vector<int> descriptors = server_.ListeningDescriptors();
  std::vector<pollfd> waits;
  waits.reserve(descriptors.size());
  for (const int descriptor : descriptors) waits.push_back({descriptor, POLLIN, 0});
  // A failed wait counts as one in which nothing became pending.
  const int ready = ::poll(waits.data(), waits.size(), TIdTCPServer::AcceptWait);
  if (ready <= 0 || Stopped()) return;
  for (const pollfd& wait : waits) {
    if (wait.revents != 0 && !Stopped()) server_.AcceptConnection(wait.fd);
  }
}

void TIdListenerThread::AfterRun() {
  server_.CloseBindings();
}

}  // namespace pellark

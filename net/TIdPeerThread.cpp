#include "net/TIdPeerThread.h"

#include "net/IdExceptions.h"
#include "net/SocketResult.h"
#include "net/TIdTCPServer.h"
#include "net/TIdTCPServerConnection.h"

namespace pellark {

// Made with `new`, so that the thread lives in its own stack's room: an
// idle connection's thread object costs no heap.
static_assert(sizeof(TIdPeerThread) + TIdThread::kRoomHeaderSize <= ThreadStack::kObjectRoom,
              "a peer thread fits its stack's room: grow ThreadStack::kRoom");

std::shared_ptr<TIdThread> TIdPeerThread::Create() {
  return std::shared_ptr<TIdThread>(new TIdPeerThread());
}

// The thread holds a reference to its server component for its whole life,
// so the component, its peer list, its register of connections, its thread
// manager and its event handlers outlive every peer thread, even one still
// running when the component's owner has let it go (the owner's bounded
// wait ran out).
void TIdPeerThread::BeforeRun() {
  // A TLS connection's handshake runs here, on its own thread, bounded: a
  // stalled one keeps nobody else waiting.  One that fails ends the thread
  // before OnConnect; OnDisconnect still runs.
  if (connection_->IsTls() &&
      !connection_->StartTls(TIdTlsSession::Clock::now() + server_->HandshakeTimeout)) {
    Stop();
    return;
  }
  if (server_->OnConnect) server_->OnConnect(*this);
}

// The exception filter: a socket error judged a reset (103, 104: see
// net/SocketResult.h, which judged the call that raised it) closes the
// connection and is consumed, every other socket error and EIdClosedSocket
// is consumed, anything else leaves the step and ends the thread.  An
// interrupted call never gets here: the connection made it again.
void TIdPeerThread::Run() {
  try {
    if (!server_->OnExecute) throw EIdNoExecuteSpecified();
    server_->OnExecute(*this);
  } catch (const EIdSocketError& error) {
    if (JudgeSocketError(error.LastError()) == SocketResult::Reset) {
      connection_->NoteClose(TIdCloseReason::SocketError);
      connection_->CloseConnection();
    }
  } catch (const EIdClosedSocket&) {
    // consumed: the connection is already gone
  }
  if (!connection_->IsOpen()) Stop();
}

void TIdPeerThread::AfterRun() {
  // The bookkeeping below must happen even when OnDisconnect raises, or the
  // thread would stay listed for ever.
  std::exception_ptr disconnectError;
  try {
    if (server_->OnDisconnect) server_->OnDisconnect(*this);
  } catch (...) {
    disconnectError = std::current_exception();
  }
  // Taken back (free-on-end from here), out of the peer list, and only then
  // the connection released: a thread found in the list has its connection.
  server_->ThreadMgr->ReleaseThread(*this);
  server_->RemovePeer(*this);
  // Kept in a local so that connection_ is already null when the connection is released.
  TIdTCPServerConnection* connection = connection_;
  connection_ = nullptr;
  server_->ReleaseConnection(connection);
  if (disconnectError) std::rethrow_exception(disconnectError);
}

}  // namespace pellark

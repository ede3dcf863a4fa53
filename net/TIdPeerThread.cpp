#include "net/TIdPeerThread.h"

#include <cerrno>

#include "net/IdExceptions.h"
#include "net/TIdTCPServer.h"
#include "net/TIdTCPServerConnection.h"

namespace pellark {

std::shared_ptr<TIdThread> TIdPeerThread::Create() {
  return std::make_shared<TIdPeerThread>();
}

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

void TIdPeerThread::Run() {
  try {
    if (!server_->OnExecute) throw EIdNoExecuteSpecified();
    server_->OnExecute(*this);
  } catch (const EIdSocketError& error) {
    if (error.LastError() == ECONNABORTED || error.LastError() == ECONNRESET) {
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
  server_->ThreadMgr->ReleaseThread(*this);
  server_->RemovePeer(*this);
  TIdTCPServerConnection* connection = connection_;
  connection_ = nullptr;
  server_->ReleaseConnection(connection);
  if (disconnectError) std::rethrow_exception(disconnectError);
}

}  // namespace pellark

#include "server/PellarkServer.h"

#include <string_view>

#include "base/Console.h"
#include "server/LineKinds.h"

namespace pellark {

namespace {
constexpr std::string_view kTestCommand = "test";
constexpr std::string_view kShutdownCommand = "shutdown";

void Count(TIdTCPConnection& connection, LineKind kind) noexcept {
  connection.Tally(static_cast<std::size_t>(kind)).Add(1);
}
// Whether the peer of `connection` may stop the server under `rule`.
bool MayShutDown(TIdTCPConnection& connection, ShutdownRule rule) {
  switch (rule) {
    case ShutdownRule::Any:
      return true;
    case ShutdownRule::Local:
      // A verified client certificate admits a TLS peer from any address.
      return connection.PeerVerified() || connection.PeerIsLocal();
    case ShutdownRule::Off:
      break;
  }
  return false;
}

// The cap and the input budget, fitted to what the host allows when the
// daemon read it, else as the settings give them.
void ApplyLimits(const TPellarkSettings& settings, TIdTCPServer& server) {
  if (!settings.Host) {
    server.Limits.SetCap(settings.MaxConnections);
    server.MaxPendingInput = settings.MaxPendingInput;
    return;
  }
  const ConnectionLimits::Fitted fitted = ConnectionLimits::Compute(
      settings.MaxConnections, *settings.Host, settings.MaxPendingInput, settings.FitPendingInput);
  server.Limits.Apply(fitted, *settings.Host);
  server.MaxPendingInput = fitted.PendingInput;
}

// OnExecute: the plain handler, or the guarded one under a shutdown rule
// other than Any or with the settings' hook.
TIdServerThreadEvent ExecuteHandler(const TPellarkSettings& settings) {
  if (settings.Shutdown == ShutdownRule::Any && !settings.OnShutdown) {
    return &TPellarkServer::TCPServerExecute;
  }
  return [rule = settings.Shutdown, onShutdown = settings.OnShutdown](TIdPeerThread& AThread) {
    TPellarkServer::TCPServerExecuteGuarded(AThread, rule, onShutdown);
  };
}

// The listening endpoints: the handed sockets, else the settings' TCP
// addresses; the settings' Unix socket (beside handed ones too); then the
// TLS listener, and the context its sessions and those of handed TLS
// sockets are made with, which reads its files here (raises ETlsError).
void AddBindings(const TPellarkSettings& settings, std::vector<TListeningSocket> listening,
                 TIdTCPServer& server) {
  bool tls = settings.TlsPort != 0;
  for (TListeningSocket& socket : listening) {
    tls = tls || socket.Tls;
    server.AdoptBinding(std::move(socket.Socket), socket.Tls);
  }
  if (listening.empty()) {
    for (const std::string& address : settings.BindAddresses) {
      server.AddBinding(address, server.DefaultPort);
    }
    // Beside TCP: the component's own default binding is made only when
    // it has none at all.
    if (settings.BindAddresses.empty() && (!settings.UnixPath.empty() || settings.TlsPort != 0)) {
      server.AddBinding("", server.DefaultPort);
    }
  }
  if (!settings.UnixPath.empty()) server.AddUnixBinding(settings.UnixPath, settings.UnixMode);
  if (tls) server.Tls = TIdTlsContext::Create(settings.TlsFiles);
  if (settings.TlsPort != 0) {
    server.AddBinding(settings.TlsAddress, settings.TlsPort, TIdListenerKind::Tls);
  }
}
}  // namespace

TPellarkServer::TPellarkServer(const TPellarkSettings& settings,
                               std::vector<TListeningSocket> listening) {
  TCPServer = TIdTCPServer::Create();
  ThreadManager = std::make_shared<TIdThreadMgrDefault>();
  TCPServer->ThreadMgr = ThreadManager;
  TCPServer->OnExecute = ExecuteHandler(settings);
  TCPServer->OnConnect = &TPellarkServer::TCPServerConnect;
  TCPServer->OnDisconnect = &TPellarkServer::TCPServerDisconnect;
  TCPServer->OnStatus = &TPellarkServer::TCPServerStatus;
  TCPServer->TerminateWaitTime = kTerminateWaitTime;
  TCPServer->DefaultPort = settings.Port != 0 ? settings.Port : kPort;
  ApplyLimits(settings, *TCPServer);
  TCPServer->IdleTimeout = settings.IdleTimeout;
  try {
    AddBindings(settings, std::move(listening), *TCPServer);
    TCPServer->SetActive(true);
  } catch (...) {
    // Destroy the partly built object first: sockets closed, no thread left.
    TCPServer.Reset();
    ThreadManager.reset();
    throw;
  }
}

std::optional<std::string> TPellarkServer::ReloadTls(bool onlyWhenChanged) {
  if (!TCPServer || !TCPServer->Tls) return std::nullopt;
  return TCPServer->Tls->Reload(onlyWhenChanged);
}

TPellarkServer::~TPellarkServer() {
  TCPServer.Reset();
  ThreadManager.reset();
}

void TPellarkServer::TCPServerExecute(TIdPeerThread& AThread) {
  TCPServerExecuteGuarded(AThread, ShutdownRule::Any);
}

void TPellarkServer::TCPServerExecuteGuarded(
    TIdPeerThread& AThread, ShutdownRule rule,
    const std::function<void(const std::string&)>& onShutdown) {
  TIdTCPServerConnection& connection = *AThread.Connection();
  // A read that ends without a line (an unfinished line dropped, an idle
  // close) matches nothing and is not counted as a line: its connection's
  // close reason counts it.
  const std::string line = connection.ReadLine();
  if (!connection.LineRead()) return;
  if (line == kTestCommand) {
    Count(connection, LineKind::Test);
    WriteConsoleLine("Test command received", &connection);
    connection.WriteLine("indeed");
    return;
  }
  if (line != kShutdownCommand) {
    Count(connection, LineKind::Other);
    return;
  }
  if (!MayShutDown(connection, rule)) {
    Count(connection, LineKind::RefusedShutdown);
    return;
  }
  Count(connection, LineKind::Shutdown);
  connection.WriteLine("Shutting down");
  WriteConsoleLine("Server is shutting down", &connection);
  connection.LetGo();  // the deactivation below waits on this thread
  if (onShutdown) onShutdown(connection.PeerName());
  AThread.Server().SetActive(false);
}

void TPellarkServer::TCPServerConnect(TIdPeerThread&) {}

void TPellarkServer::TCPServerDisconnect(TIdPeerThread&) {}

void TPellarkServer::TCPServerStatus(void*, TIdStatus, const std::string&) {}

}  // namespace pellark

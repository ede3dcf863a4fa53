#include "server/PellarkServer.h"

#include <string_view>

#include "base/Console.h"

namespace pellark {

namespace {
constexpr std::string_view kTestCommand = "test";
constexpr std::string_view kShutdownCommand = "shutdown";
}  // namespace

TPellarkServer::TPellarkServer(const TPellarkSettings& settings) {
  TCPServer = TIdTCPServer::Create();
  ThreadManager = std::make_shared<TIdThreadMgrDefault>();
  TCPServer->ThreadMgr = ThreadManager;
  TCPServer->OnExecute = &TPellarkServer::TCPServerExecute;
  TCPServer->OnConnect = &TPellarkServer::TCPServerConnect;
  TCPServer->OnDisconnect = &TPellarkServer::TCPServerDisconnect;
  TCPServer->OnStatus = &TPellarkServer::TCPServerStatus;
  TCPServer->TerminateWaitTime = kTerminateWaitTime;
  TCPServer->DefaultPort = settings.Port != 0 ? settings.Port : kPort;
  for (const std::string& address : settings.BindAddresses) {
    TCPServer->AddBinding(address, TCPServer->DefaultPort);
  }
  TCPServer->MaxConnections = settings.MaxConnections;
  TCPServer->MaxPendingInput = settings.MaxPendingInput;
  try {
    TCPServer->SetActive(true);
  } catch (...) {
    // Destroy the partly built object first: sockets closed, no thread left.
    TCPServer.Reset();
    ThreadManager.reset();
    throw;
  }
}

TPellarkServer::~TPellarkServer() {
  TCPServer.Reset();
  ThreadManager.reset();
}

void TPellarkServer::TCPServerExecute(TIdPeerThread& AThread) {
  TIdTCPServerConnection& connection = *AThread.Connection();
  // An empty result (an interrupted wait, a dropped incomplete line) is
  // treated like an empty line: nothing matches it.
  const std::string line = connection.ReadLine();
  // The previous reply may be held for this one (a pipelined batch): it goes
  // out before this thread waits for the console.
  const auto pushHeldReply = [&connection] { connection.Push(); };
  if (line == kTestCommand) {
    WriteConsoleLine("Test command received", pushHeldReply);
    connection.WriteLine("indeed");
  }
  if (line == kShutdownCommand) {
    connection.WriteLine("Shutting down");
    WriteConsoleLine("Server is shutting down", pushHeldReply);
    connection.Push();  // the deactivation below waits on this thread
    AThread.Server().SetActive(false);
  }
}

void TPellarkServer::TCPServerConnect(TIdPeerThread&) {}

void TPellarkServer::TCPServerDisconnect(TIdPeerThread&) {}

void TPellarkServer::TCPServerStatus(void*, TIdStatus, const std::string&) {}

}  // namespace pellark

#include "daemon/MetricsDoor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/Exception.h"
#include "net/TIdThread.h"

namespace pellark {

namespace {

// A connection's request (headers) may hold this much, and one that sends
// nothing for this long is closed.
constexpr std::size_t kRequestMemory = 8 * 1024;
constexpr unsigned kIdleSeconds = 2;
// Held at once at most, counting those over kConnections whose oldest
// waiting neighbour is being closed.
constexpr std::size_t kHeldMost = MetricsDoor::kConnections + 4;
static_assert(kHeldMost + 4 <= MetricsDoor::kDescriptors);

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The functions of libmicrohttpd the door calls, from the library loaded
// when the door is made.
struct MicroHttpd {
  decltype(&MHD_start_daemon) Start = nullptr;
  decltype(&MHD_stop_daemon) Stop = nullptr;
  decltype(&MHD_get_connection_info) ConnectionInfo = nullptr;
  decltype(&MHD_create_response_from_buffer) CreateResponse = nullptr;
  decltype(&MHD_add_response_header) AddHeader = nullptr;
  decltype(&MHD_queue_response) Queue = nullptr;
  decltype(&MHD_destroy_response) DestroyResponse = nullptr;
};

class LoadedLibrary {
 public:
  LoadedLibrary() {
    handle_ = ::dlopen(PELLARK_MICROHTTPD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      throw Exception(std::string("The metrics endpoint needs " PELLARK_MICROHTTPD_SONAME ": ") +
                      (why != nullptr ? why : "it cannot be loaded"));
    }
    Resolve(functions_.Start, "MHD_start_daemon");
    Resolve(functions_.Stop, "MHD_stop_daemon");
    Resolve(functions_.ConnectionInfo, "MHD_get_connection_info");
    Resolve(functions_.CreateResponse, "MHD_create_response_from_buffer");
    Resolve(functions_.AddHeader, "MHD_add_response_header");
    Resolve(functions_.Queue, "MHD_queue_response");
    Resolve(functions_.DestroyResponse, "MHD_destroy_response");
  }
  ~LoadedLibrary() { ::dlclose(handle_); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  const MicroHttpd& Functions() const noexcept { return functions_; }

 private:
  template <typename Function>
  void Resolve(Function& function, const char* name) {
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
      ::dlclose(handle_);
      throw Exception(std::string("The metrics endpoint: " PELLARK_MICROHTTPD_SONAME " has no ") +
                      name);
    }
    function = reinterpret_cast<Function>(symbol);
  }

  void* handle_ = nullptr;
  MicroHttpd functions_;
};

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %HH escapes in place, all but %00: a path with a NUL in it stays
// a path that names nothing, rather than becoming its prefix.
std::size_t Unescape(void*, MHD_Connection*, char* text) noexcept {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    const int high = in[0] == '%' ? HexDigit(in[1]) : -1;
    const int low = high >= 0 ? HexDigit(in[2]) : -1;
    if (low >= 0 && (high | low) != 0) {
      *out++ = static_cast<char>(high * 16 + low);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return static_cast<std::size_t>(out - text);
}

}  // namespace

// Everything the door's thread uses; only that thread touches `held`.
// The bounds are there so that no client can shut the door: a connection
// over kConnections closes the oldest one still waiting for its request,
// and a body is never waited for (the answer goes out once the headers are
// in).  The library, and the TLS stack it brings, is loaded only with the
// first door, so a daemon without the endpoint never maps it.
struct MetricsDoor::State {
  // A connection held, in the order they came.
  struct Held {
    bool used = false;
    bool waiting = false;  // for its request's headers
    int descriptor = -1;
    std::uint64_t since = 0;
  };

  LoadedLibrary library;
  std::function<std::string()> body;
  MHD_Daemon* daemon = nullptr;
  std::array<Held, kHeldMost> held{};
  std::size_t heldCount = 0;
  std::uint64_t sequence = 0;

  // A connection begins or ends (MHD_OPTION_NOTIFY_CONNECTION).
  static void Notify(void* cls, MHD_Connection* connection, void** context,
                     MHD_ConnectionNotificationCode code) noexcept {
    State& state = *static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      state.Started(connection, context);
    } else if (*context != nullptr) {
      static_cast<Held*>(*context)->used = false;
      --state.heldCount;
    }
  }

  void Started(MHD_Connection* connection, void** context) noexcept {
    const MHD_ConnectionInfo* info =
        library.Functions().ConnectionInfo(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int descriptor = info != nullptr ? info->connect_fd : -1;
    Held* slot = nullptr;
    for (Held& h : held) {
      if (!h.used) {
        slot = &h;
        break;
      }
    }
    if (slot == nullptr) {  // the library's own bound keeps this from happening
      if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
      return;
    }
    *slot = Held{true, true, descriptor, ++sequence};
    *context = slot;
    if (++heldCount > MetricsDoor::kConnections) CloseOldestWaiting();
  }

  // Makes room: the connection that has waited longest for its request is
  // shut down (the library then closes it as one its peer ended).
  void CloseOldestWaiting() noexcept {
    Held* oldest = nullptr;
    for (Held& h : held) {
      if (h.used && h.waiting && (oldest == nullptr || h.since < oldest->since)) oldest = &h;
    }
    if (oldest == nullptr) return;
    oldest->waiting = false;
    if (oldest->descriptor >= 0) ::shutdown(oldest->descriptor, SHUT_RDWR);
  }

  // A request's headers are in (MHD_AccessHandlerCallback).
  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t* uploadSize,
                           void** request) noexcept {
    State& state = *static_cast<State*>(cls);
    const MicroHttpd& mhd = state.library.Functions();
    if (*request != nullptr) {  // a body arriving after the answer: dropped
      *uploadSize = 0;
      return MHD_YES;
    }
    *request = &state;
    const MHD_ConnectionInfo* info =
        mhd.ConnectionInfo(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<Held*>(info->socket_context)->waiting = false;
    }
    unsigned status = MHD_HTTP_OK;
    std::string text;
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    try {
      if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        text = "Not Found\n";
      } else if (!get) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        text = "Method Not Allowed\n";
      } else {
        text = state.body();
      }
    } catch (...) {
      status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      text.clear();
    }
    MHD_Response* response = mhd.CreateResponse(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    mhd.AddHeader(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
    mhd.AddHeader(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
      mhd.AddHeader(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = mhd.Queue(connection, status, response);
    mhd.DestroyResponse(response);
    return queued;
  }

  ~State() {
    if (daemon != nullptr) library.Functions().Stop(daemon);
  }
};

MetricsDoor::MetricsDoor(OwnedDescriptor listening, std::function<std::string()> body)
    : state_(std::make_unique<State>()) {
  state_->body = std::move(body);
  const MicroHttpd& mhd = state_->library.Functions();
  // The door's one thread never waits in accept: a connection gone before
  // it is taken leaves the socket with nothing to give.
  const int flags = ::fcntl(listening.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(listening.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Exception("The metrics endpoint's socket cannot be made non-blocking.");
  }
  {
    const HangupAndTerminateBlocked blocked;  // the door's thread
    state_->daemon =
        mhd.Start(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &State::Answer, state_.get(),
                  MHD_OPTION_LISTEN_SOCKET, listening.Get(), MHD_OPTION_CONNECTION_LIMIT,
                  static_cast<unsigned>(kHeldMost), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                  MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_NOTIFY_CONNECTION,
                  &State::Notify, state_.get(), MHD_OPTION_UNESCAPE_CALLBACK, &Unescape, nullptr,
                  MHD_OPTION_END);
  }
  if (state_->daemon == nullptr)
    throw Exception("The metrics endpoint's HTTP server did not start.");
  listening.Release();  // the library closes it when it stops
}

MetricsDoor::~MetricsDoor() = default;

}  // namespace pellark

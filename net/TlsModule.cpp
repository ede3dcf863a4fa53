#include "net/TlsModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#ifndef PELLARK_TLS_MODULE
#error "PELLARK_TLS_MODULE comes from the build: the module's path from the program's directory"
#endif

namespace pellark {

// The module's path: beside the program's libraries, found from the
// program's own directory, so a build tree and an install both find theirs.
std::string TlsModulePath() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return PELLARK_TLS_MODULE;
  std::string directory(self, static_cast<std::size_t>(length));
  directory.erase(directory.rfind('/'));
  std::string relative = PELLARK_TLS_MODULE;
  // "../" taken off the directory, so a report names the plain path.
  while (relative.rfind("../", 0) == 0 && directory.rfind('/') != std::string::npos) {
    directory.erase(directory.rfind('/'));
    relative.erase(0, 3);
  }
  return directory + "/" + relative;
}

namespace {

class LoadedModule {
 public:
  LoadedModule() : path_(TlsModulePath()) {
    void* handle = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failure_ = "TLS needs its module " + path_ + ": " + (why != nullptr ? why : "not loaded");
      return;
    }
    // Never closed: sessions and errors made there live to the end.
    using Entry = const TIdTlsModule* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kTlsModuleEntry));
    module_ = entry != nullptr ? entry() : nullptr;
    if (module_ == nullptr) failure_ = "TLS: the module " + path_ + " is not one of this program";
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const TIdTlsModule& Module() const {
    if (module_ == nullptr) throw ETlsError(failure_);
    return *module_;
  }

 private:
  const std::string path_;
  std::string failure_;
  const TIdTlsModule* module_ = nullptr;
};

}  // namespace

const TIdTlsModule& TlsModule() {
  static const LoadedModule loaded;
  return loaded.Module();
}

std::unique_ptr<TIdTlsContext> TIdTlsContext::Create(const TIdTlsFiles& files) {
  return TlsModule().MakeServer(files);
}

std::unique_ptr<TIdTlsClient> TIdTlsClient::Create(const TIdTlsClientFiles& files) {
  return TlsModule().MakeClient(files);
}

}  // namespace pellark

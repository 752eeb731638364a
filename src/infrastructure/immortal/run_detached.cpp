#include "infrastructure/immortal/run_detached.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "commons/xproc/detached.h"

namespace tarvelo::immortal {

Err RunDetached(std::string path, const std::vector<std::string>& args) {
  if (::chmod(path.c_str(), 0755) != 0) {
    int err = errno;
    return Wrap("не удалось сделать файл исполняемым: ", xerror::New("chmod " + path + ": " + std::strerror(err)));
  }
  if (path.find('/') == std::string::npos) path = "./" + path;
  return xproc::StartDetached(path, args);
}

}  // namespace tarvelo::immortal

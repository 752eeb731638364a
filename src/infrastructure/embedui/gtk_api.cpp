#include "infrastructure/embedui/gtk_api.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace tarvelo::embedui {

const GtkApi* gtk_api = nullptr;

namespace {

GtkLoad Load() {
  const std::string kPrefix = "can't load GTK: ";
  auto error = [&] {
    const char* e = dlerror();
    return kPrefix + (e ? e : "unknown error");
  };
  // Global, as if linked: the modules GTK loads itself (input methods, themes) find it.
  void* lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return {nullptr, error()};
  auto api = std::make_unique<GtkApi>();
#define TARVELO_GTK_RESOLVE(name)                                       \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name)); \
  if (!api->name) return {nullptr, error()};
  TARVELO_GTK_FUNCTIONS(TARVELO_GTK_RESOLVE)
#undef TARVELO_GTK_RESOLVE
  // The library stays loaded for the life of the process, as a linked one would.
  gtk_api = api.release();
  return {gtk_api, ""};
}

}  // namespace

const GtkLoad& LoadGtk() {
  static const GtkLoad loaded = Load();
  return loaded;
}

}  // namespace tarvelo::embedui

#include "infrastructure/embedui/gtk_api.h"

#include <dlfcn.h>

#include <memory>

namespace tarvelo::embedui {

const GtkApi* gtk_api = nullptr;

namespace {

std::unique_ptr<GtkApi> Load() {
  // Global, as if linked: the modules GTK loads itself (input methods, themes) find it.
  void* lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return nullptr;
  auto api = std::make_unique<GtkApi>();
  bool complete = true;
#define TARVELO_GTK_RESOLVE(name)                                       \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name)); \
  complete = complete && api->name != nullptr;
  TARVELO_GTK_FUNCTIONS(TARVELO_GTK_RESOLVE)
#undef TARVELO_GTK_RESOLVE
  // The library stays loaded for the life of the process, as a linked one would.
  if (!complete) return nullptr;
  gtk_api = api.get();
  return api;
}

}  // namespace

const GtkApi* LoadGtk() {
  static const std::unique_ptr<GtkApi> loaded = Load();
  return loaded.get();
}

}  // namespace tarvelo::embedui

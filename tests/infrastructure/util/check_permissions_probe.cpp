// Runs the write test on a folder and prints its error (or "ok"); tests start it as another
// user, since the tests themselves may run as root.
#include <cstdio>

#include "infrastructure/util/files.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto err = tarvelo::util::CheckPermissions(argv[1], argv[2]);
  std::printf("%s\n", err ? err->Text().c_str() : "ok");
  return err ? 1 : 0;
}

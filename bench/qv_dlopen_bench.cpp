// Loads one shared library the way the client loads libcurl, for
// bench/curl_load.sh: `qv_dlopen_bench LIB lazy|now [init]` opens LIB with
// RTLD_LAZY or RTLD_NOW and, with `init`, calls curl_global_init as the
// first request does. `qv_dlopen_bench none` only starts and exits (the floor).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "none") == 0) return 0;
  const int mode = argc > 2 && std::strcmp(argv[2], "now") == 0 ? RTLD_NOW : RTLD_LAZY;
  void* lib = dlopen(argv[1], mode | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  if (argc > 3 && std::strcmp(argv[3], "init") == 0) {
    using GlobalInit = int (*)(long);
    void* sym = dlsym(lib, "curl_global_init");
    if (!sym) return 1;
    // CURL_GLOBAL_DEFAULT
    if (reinterpret_cast<GlobalInit>(sym)(3) != 0) return 1;
  }
  return 0;
}

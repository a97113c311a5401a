// Symbols of libraries loaded with dlopen (libcurl, libcrypto), taken into
// typed function pointers.
#pragma once

#include <dlfcn.h>

namespace quorvel::util {

// Sets fn to the symbol `name` of lib; false (fn unchanged) when lib has no
// such symbol.
template <class Fn>
bool ResolveSymbol(void* lib, const char* name, Fn& fn) {
  void* sym = dlsym(lib, name);
  if (!sym) return false;
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace quorvel::util

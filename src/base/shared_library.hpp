// Shared libraries that only some uses of the program need, opened by the first such use instead of at the
// program's start: each library loaded at start lengthens it, and slows every symbol look-up after it.
#pragma once

#include <dlfcn.h>

#include <optional>

namespace corvinex::shared_library {

// An open shared library, never closed: functions taken from it stay valid for the life of the process.
class Library {
 public:
  // Opens `soname` with its symbols bound at once and kept out of the global scope; a library without
  // symbols when it cannot be opened.
  static Library open(const char* soname) { return Library(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)); }

  // Points `function` at the library's symbol `name`, or at nothing; true when found.
  template <class Function>
  bool bind(Function*& function, const char* name) const {
    function = handle_ ? reinterpret_cast<Function*>(::dlsym(handle_, name)) : nullptr;
    return function != nullptr;
  }

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_;
};

// The table of functions that `bind(library, table)` fills from the library `soname` (false when something it
// needs is missing), made by the first call for that `bind` and kept for the process; nullptr when the
// library or a function is missing. Callable from any thread.
template <class Table, class Bind>
const Table* table(const char* soname, Bind bind) {
  static const std::optional<Table> made = [&]() -> std::optional<Table> {
    Table functions;
    if (!bind(Library::open(soname), functions)) return std::nullopt;
    return functions;
  }();
  return made ? &*made : nullptr;
}

}  // namespace corvinex::shared_library

// Binds the member of `table` that is named after the library's function `function`, typed as
// decltype(&::function): true when the library has it.
#define CORVINEX_BIND(library, table, function) (library).bind((table).function, #function)

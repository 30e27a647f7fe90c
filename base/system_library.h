// base/system_library.h
// A system library the program opens with dlopen on its first use instead of
// linking it, so that a launch does not pay for mapping and relocating it and
// everything behind it (libpulse, libecal). Its functions are bound once into
// a table of pointers; a library that is missing, or lacks one of them, makes
// a failure that names it, reported where the facility is used. A library once
// opened stays for the process. Safe from any thread.
//
//   #define KAVRO_FOO_FUNCTIONS(X) X(foo_new) X(foo_free)
//   struct FooLibrary { KAVRO_FOO_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER) };
//   Result<FooLibrary> load_foo() {
//     KAVRO_ASSIGN_OR_RETURN(SystemLibrary library, SystemLibrary::open("libfoo.so.1", "Foo"));
//     FooLibrary table;
//     KAVRO_FOO_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)  // binds table.foo_new from library
//     return table;
//   }
//   Result<const FooLibrary*> foo = load_once<FooLibrary, load_foo>();
#pragma once

#include <string>

#include "base/status.h"

namespace kavro {

class SystemLibrary {
 public:
  // Opens `soname` with every symbol bound at once. Fails with
  // "<what> is not available: cannot load <soname>: <reason>".
  static Result<SystemLibrary> open(const char* soname, const std::string& what);

  // Binds `fn` to the function `name`; fails naming the library and the
  // function when it has none.
  template <typename Fn>
  Status bind(Fn& fn, const char* name) const {
    void* found = nullptr;
    KAVRO_RETURN_IF_ERROR(find(name, &found));
    fn = reinterpret_cast<Fn>(found);
    return Status::Ok();
  }

 private:
  SystemLibrary(void* handle, std::string soname, std::string what)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)) {}
  Status find(const char* name, void** found) const;

  void* handle_;  // never closed
  std::string soname_;
  std::string what_;
};

// The table `load` makes, made at the first call of this instantiation and
// kept for the process, a failure too.
template <typename Table, Result<Table> (*load)()>
Result<const Table*> load_once() {
  static const Result<Table> loaded = load();
  if (!loaded.ok()) return loaded.status();
  return &*loaded;
}

}  // namespace kavro

// A member of a function table: `name` declared with the type of `::name`.
#define KAVRO_SYSTEM_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
// Binds the member `name` of the table `table` from the SystemLibrary
// `library` (both in scope), returning the failure. A name its header renames
// (ICU's u_isalnum is u_isalnum_72) is looked up under the new name.
#define KAVRO_SYSTEM_LIBRARY_BIND(name) \
  KAVRO_RETURN_IF_ERROR(library.bind(table.name, KAVRO_SYSTEM_LIBRARY_NAME(name)));
#define KAVRO_SYSTEM_LIBRARY_NAME(name) #name

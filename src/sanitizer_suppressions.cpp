// Built into credprime only in AddressSanitizer builds. GLib and libsecret,
// loaded when the secure store is used, keep a few small allocations for the
// life of the process (type registrations, the cancelled prompt of a locked
// keyring) that LeakSanitizer reports at exit and turns into exit status 1.
// Only leaks whose allocation stack passes through those libraries are
// silenced; our own code is still checked.

extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so.0\n"
         "leak:libgio-2.0.so.0\n"
         "leak:libgobject-2.0.so.0\n"
         "leak:libsecret-1.so.0\n";
}

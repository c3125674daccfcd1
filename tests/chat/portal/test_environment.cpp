// GLib keeps process-lifetime caches (types, the D-Bus worker) that LeakSanitizer reports; the
// suppressions live in the program so they hold however it is run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n";
}

// Linked into the set-group-ID programs (the client, and the test stand-ins
// for it and for the manager application) of a sanitizer build only. Started
// set-group-ID (AT_SECURE), such a program ignores the sanitizer's environment
// variables, and the leak checker, which runs as a task of the real user, may
// not attach to a process that holds the exec group: it would fail every run.
// So a set-group-ID start checks no leaks; any other start of the same code
// still does.
#include <sys/auxv.h>

extern "C" const char* __asan_default_options() { return ::getauxval(AT_SECURE) != 0 ? "detect_leaks=0" : ""; }

// ThreadSanitizer suppression for the HTTP tests. cpp-httplib comes as a
// prebuilt shared library without the sanitizer's instrumentation: its own
// synchronisation is invisible to the sanitizer, so the memcmp/memcpy calls
// it makes between its worker threads read as races. Only calls made from
// that library are exempt; our handlers stay instrumented and checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so.0.11\n"; }

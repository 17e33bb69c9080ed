// The Windows program's arguments, as a Windows command line is read: the runtime
// expands * and ? into the matching file names before main, and passes an argument
// that matches nothing unchanged. mingw-w64 leaves that off unless the program asks.
// Linked into the program only, not into the library the tests use.
int _dowildcard = -1;

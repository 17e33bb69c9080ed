// Which wait the port library linked into this test program has, as the build chose
// it: the cases that hold the port to one wait's own limits take it from here, never
// from the port they judge.
extern const char* const kPortWait;
const char* const kPortWait = ZENTRAVA_TEST_PORT_WAIT;

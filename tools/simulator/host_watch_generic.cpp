// Where no open or close of a terminal is reported (macOS, the BSDs): nothing is seen.
#include "host_watch.h"

HostWatch::~HostWatch() = default;

bool HostWatch::start(const char*) {
    return true;
}

void HostWatch::take_news(int&, int&) {}

void HostWatch::stop() {}

bool exclusive_mark_left(int) {
    return false;
}

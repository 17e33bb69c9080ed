/*
 * Turns a command line into one upload and the upload's outcome into console text and an exit
 * status. zentrava_main prints the banner, checks the arguments, then calls upload_firmware and
 * converts whatever it throws into a failure report. The quit flag defined here is shared state:
 * an interrupt sets it while the upload polls it.
 */
#include "zentrava.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#ifndef ZENTRAVA_VERSION
// Must be a string literal, because the banner joins it to its neighbours at compile time.
#define ZENTRAVA_VERSION "dev"
#endif

std::atomic<bool> quit{false};

void display_copyright() {
    std::cout << std::endl;
    std::cout << "zentrava " ZENTRAVA_VERSION
                 " - serial firmware uploader - (c) 2026 the zentrava developers"
              << std::endl;
    std::cout << std::endl;
}

// The texts below are the program's own, printed exactly as they stand, spelling
// included: scripts and operators match "Syncronization" and "Unknow exception" as
// they are. Not typos to fix.
void display_usage() {
    std::cout << " usage: zentrava  <filename> <devicename> <bitrate> [timeout]" << std::endl;
    std::cout << std::endl;
    std::cout << "   <filename>     File with the flash upgrade firmware." << std::endl;
    std::cout << "   <devicename>   Communications port (i.e. \\\\.\\COM1, \\\\.\\COM2, ...)."
              << std::endl;
    std::cout << "   <bitrate>      Communication bitrate (9600, 19200, 38400, 57600, 115200)"
              << std::endl;
    std::cout << "   [timeout]      Syncronization timeout (optional: 5..120 sec, default 30)"
              << std::endl;
    std::cout << std::endl;
}

namespace {

bool accepted_bitrate(const char* text) {
    static const char* const kBitrates[] = {"115200", "57600", "38400", "19200", "9600"};
    for (const char* rate : kBitrates) {
        // Whole-text match, so "09600" is refused although it is numerically 9600.
        if (std::strcmp(text, rate) == 0) return true;
    }
    return false;
}

void report_failure(const char* text) {
    std::cout << std::endl;
    std::cout << "*** Failed ***" << std::endl;
    std::cout << text << std::endl;
    std::cout << std::endl;
}

}  // namespace

int zentrava_main(int argc, char** argv) {
    display_copyright();
    // argc counts the program name, and testing it first keeps argv[3] from being read when
    // absent.
    if ((argc != 4 && argc != 5) || !accepted_bitrate(argv[3])) {
        display_usage();
        return -1;
    }
    install_interrupt_handler();
    const int timeout = argc == 4 ? 30 : std::atoi(argv[4]);
    const int bitrate = std::atoi(argv[3]);
    try {
        upload_firmware(argv[1], argv[2], bitrate, timeout);
        return 0;
    } catch (const std::exception& e) {
        const char* text = e.what();
        // An empty text prints no report, but the run still returns -1.
        if (text != nullptr && text[0] != '\0') report_failure(text);
    } catch (...) {
        report_failure("Unknow exception");
    }
    return -1;
}

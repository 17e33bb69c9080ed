// The program's whole console output for the paths that end before any upload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "e2e_support.h"

namespace {

// Compared character for character, blanks and line ends included, so a change to the program's
// usage text must be made here too.
const std::string kUsage =
    " usage: zentrava  <filename> <devicename> <bitrate> [timeout]\n"
    "\n"
    "   <filename>     File with the flash upgrade firmware.\n"
    "   <devicename>   Communications port (i.e. \\\\.\\COM1, \\\\.\\COM2, ...).\n"
    "   <bitrate>      Communication bitrate (9600, 19200, 38400, 57600, 115200)\n"
    "   [timeout]      Syncronization timeout (optional: 5..120 sec, default 30)\n"
    "\n";

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;  // after the banner
};

// Gives each test its own directory with a small valid firmware file, so that a case can get past
// the firmware check and fail on its device.
class FrontEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array.
        char dir[] = "/tmp/zentrava-fe-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        firmware = tmp + "/fw.hex";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the program runs. It holds one record: length 2, then AA and BB.
        std::ofstream(firmware) << "0002AABB";
    }
    void TearDown() override {
        // rmdir() removes only an empty directory, so the file goes first.
        std::remove(firmware.c_str());
        rmdir(tmp.c_str());
    }
    std::string tmp, firmware;
};

TEST_F(FrontEnd, WholeOutputAndExitCode) {
    const Case cases[] = {
        {"no arguments", {}, kUsage},
        {"two arguments", {firmware, "/dev/null"}, kUsage},
        {"five arguments", {firmware, "/dev/null", "9600", "30", "x"}, kUsage},
        {"bit rate not offered", {firmware, "/dev/null", "14400"}, kUsage},
        {"bit rate with a further character", {firmware, "/dev/null", "115200x"}, kUsage},
        {"bit rate with a leading zero", {firmware, "/dev/null", "09600"}, kUsage},
        {"bit rate with a trailing blank", {firmware, "/dev/null", "9600 "}, kUsage},
        {"missing firmware file",
         {tmp + "/none.hex", "/dev/null", "9600"},
         failure("Firmware file not found!")},
        {"directory as firmware file",
         {tmp, "/dev/null", "115200"},
         failure("Firmware file not found!")},
        {"missing device",
         {firmware, tmp + "/ttyNONE", "9600", "10"},
         failure("Device not found!")},
        {"regular file as device", {firmware, firmware, "57600"}, failure("Not a tty device!")},
        {"device that is no terminal",
         {firmware, "/dev/null", "38400"},
         failure("Not a tty device!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = run_program(ZENTRAVA_EXE, c.args);
        // The banner is expected first in every case, even when only the usage follows.
        EXPECT_EQ(r.out, kBanner + c.expected);
        EXPECT_EQ(r.exit_code, 255);
    }
}

}  // namespace

/*
 * Checks the text and codes of the serial port's exception, first built directly from a table of
 * cases, then thrown by a read on a closed port. The text joins a member's name to an error's, and
 * for a failed system call adds the reason taken from errno. That reason is picked up while the
 * exception is built, so errno must be set just before.
 */
#include "serport_e.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct MessageCase {
    int member;
    int error;
    int system_error;  // errno when the exception is built
    const char* expected;
};

// An unknown member id hides the error: -30 with SP_ERR_CREATEFILE and ENOENT gives only the
// member's BUG text. An unknown error keeps the member's name in front. 0xABCD has no system text,
// so it shows as eight hex digits.
TEST(SerPortException, MessageTable) {
    const MessageCase cases[] = {
        {SP_ID_WRITE, SP_ERR_NOT_OPEN, 0, "Write(): Device not open"},
        {SP_ID_OPEN, SP_ERR_ALREADY_OPEN, 0, "Open(): Device already open"},
        {SP_ID_WAITFORREADS, SP_ERR_INVALID_ARG, 0, "WaitForReads(): Invalid argument"},
        {SP_ID_SETRTS, SP_ERR_HW_FLOW, 0, "SetRts(): Hardware control flow enabled"},
        {SP_ID_CLEARDTR, SP_ERR_NOT_OPEN, 0, "ClearDtr(): Device not open"},
        {SP_ID_OPEN, SP_ERR_CREATEFILE, ENOENT,
         "Open(): WIN32 CreateFile() failed: No such file or directory"},
        {SP_ID_OPEN, SP_ERR_CREATEFILE, EWOULDBLOCK,
         "Open(): WIN32 CreateFile() failed: Resource temporarily unavailable"},
        {SP_ID_WAITFORWRITES, SP_ERR_FLUSHFILEBUFFERS, EIO,
         "WaitForWrites(): WIN32 FlushFileBuffers() failed: Input/output error"},
        {SP_ID_GETCOMSTATUS, SP_ERR_CLEARCOMMERROR, ENOTTY,
         "GetComStatus(): WIN32 ClearCommError() failed: Inappropriate ioctl for device"},
        {SP_ID_PURGEALL, SP_ERR_PURGECOMM, 0xABCD,
         "PurgeAll(): WIN32 PurgeComm() failed: error code 0x0000ABCD (see windows.h)"},
        {SP_ID_SENDBREAK, SP_ERR_SETCOMMBREAK, EINVAL,
         "SendBreak(): WIN32 SetCommBreak() failed: Invalid argument"},
        {-5, SP_ERR_NOT_OPEN, 0, "BUG! Unknow member Id (-5)"},
        {-30, SP_ERR_CREATEFILE, ENOENT, "BUG! Unknow member Id (-30)"},
        {SP_ID_READ, -999, 0, "Read(): BUG! Unknow error Id (-999)"},
        {SP_ID_READ, -120, 0, "Read(): BUG! Unknow error Id (-120)"},
        {SP_ID_CHECK, 0, 0, "Check(): BUG! Unknow error Id (0)"},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.member) + " / " + std::to_string(c.error));
        // Set after the trace, whose string building could change errno.
        errno = c.system_error;
        const SerPort_Exception e(c.member, c.error);
        EXPECT_STREQ(e.what(), c.expected);
        EXPECT_EQ(e.Member(), c.member);
        // The port's own code, not the system's: SP_ERR_CREATEFILE for the ENOENT case.
        EXPECT_EQ(e.Errno(), c.error);
    }
}

TEST(SerPortException, ThrownByTheUploadPortWithItsMemberId) {
    SerPort_E port;  // closed
    std::uint8_t b = 0;
    try {
        port.Read(&b, 1);
        // Returns from the test, so the Check() below runs only after a throw.
        FAIL() << "no exception";
    } catch (const SerPort_Exception& e) {
        EXPECT_EQ(e.Member(), SP_ID_READ);
        EXPECT_EQ(e.Errno(), SP_ERR_NOT_OPEN);
        EXPECT_STREQ(e.what(), "Read(): Device not open");
    }
    // Positive verdicts are results, not failures.
    EXPECT_EQ(port.Check("/nonexistent/zentrava"), SP_CHECK_NOT_FOUND);
}

}  // namespace

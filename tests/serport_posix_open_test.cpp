// The POSIX port over real pseudo-terminals: the probe, Open and Close, and what they
// leave on the line and to other programs.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_test_support.h"
#include "pty.h"
#include "serport.h"
#include "serport_e.h"
#include "serport_posix_map.h"
#include "serport_posix_sys.h"
#include "skip.h"

namespace {

// Runs a serial port class against real pseudo-terminals and compares what it reports with what
// the kernel shows afterwards. A test typically creates a Pty, acts through SerPort, then checks
// termios, the exclusive mark, the lock or the bytes at the master end through the Pty's own
// descriptors, so the port's word is not taken for it. Table rows are run in a loop with a new
// SerPort per row. Tests that change user or session do so in a forked child and report through
// its exit code. Settings and pending output have to be captured before Open or Check for the
// later comparison to mean anything.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable array, not a
        // string literal. The result is copied into path before the array goes out of scope.
        char dir[] = "/tmp/zentrava-port-XXXXXX";
        path = mkdtemp(dir);
    }
    // rmdir takes only an empty directory, so the entries go first. Results are ignored because a
    // test need not have created both. An entry under another name would keep the directory in
    // place, so add its removal here.
    ~TempDir() {
        std::remove((path + "/file").c_str());
        rmdir((path + "/dir").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

TEST(Check, Verdicts) {
    TempDir tmp;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any case looks at it.
    std::ofstream(tmp.path + "/file") << "x";
    mkdir((tmp.path + "/dir").c_str(), 0755);
    Pty free_pty, locked_pty;
    // A flock belongs to the open file description, not to the process. This separate open
    // therefore rivals the port's own, and stands in for another program.
    const int holder = open(locked_pty.name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    // "file/x" fails in the system with ENOTDIR and "none" with ENOENT; both must come out as not
    // found.
    const struct {
        const char* name;
        std::string path;
        int verdict;
    } cases[] = {
        {"missing path", tmp.path + "/none", SP_CHECK_NOT_FOUND},
        {"path through a file", tmp.path + "/file/x", SP_CHECK_NOT_FOUND},
        {"regular file", tmp.path + "/file", SP_CHECK_NOT_TTY},
        {"/dev/null", "/dev/null", SP_CHECK_NOT_TTY},
        {"directory", tmp.path + "/dir", SP_CHECK_ACCESS_ERROR},
        {"pseudo-terminal", free_pty.name, SP_CHECK_OK},
        {"pseudo-terminal locked by another program", locked_pty.name, SP_CHECK_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerPort port;
        EXPECT_EQ(port.Check(c.path.c_str()), c.verdict);
        EXPECT_FALSE(port.isOpen());
    }
    // The lock goes with the holder's last descriptor, so it has to stay open until the loop is
    // done.
    close(holder);

    // The probe keeps nothing: no lock, no exclusive flag.
    int excl = 1;
    // excl starts at 1, so the 0 expected below must have been written by the kernel.
    ASSERT_EQ(ioctl(free_pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    // Taken through a different open of the device, this lock would be refused if the probe had
    // left its own. LOCK_NB turns that into a failure instead of a hang.
    EXPECT_EQ(flock(free_pty.slave, LOCK_EX | LOCK_NB), 0);
}

TEST(Open, ArgumentsAndResultingLine) {
    // The last two columns are read only where result is 0, so refused rows carry zeros there.
    const struct {
        const char* name;
        int bitrate;
        const char* mode;
        int queue;
        int result;
        tcflag_t cflag;  // expected mode bits when accepted
        speed_t speed;
    } cases[] = {
        {"8N1 at 115200", 115200, "8N1", 32, 0, CS8, B115200},
        {"8N2 at 110", 110, "8n2", 4, 0, CS8 | CSTOPB, B110},
        {"8N1 at 460800", 460800, "8N1", 1024, 0, CS8, B460800},
        // A pseudo-terminal carries 8 bits without parity only; the read-back sees it.
        {"7E2, which the device does not take", 9600, "7e2", 32, SP_ERR_SETCOMMSTATE, 0, 0},
        {"6O1, which the device does not take", 9600, "6O1", 32, SP_ERR_SETCOMMSTATE, 0, 0},
        {"8N1 at 230400", 230400, "8N1", 32, 0, CS8, B230400},
        {"bit rate not offered", 14400, "8N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"bit rate 0", 0, "8N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"negative bit rate", -9600, "8N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"mode of two characters", 9600, "8N", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"mode of four characters", 9600, "8N1 ", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"five data bits", 9600, "5N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"unknown parity", 9600, "8X1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"three stop bits", 9600, "8N3", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"queue 3 KiB", 9600, "8N1", 3, SP_ERR_INVALID_ARG, 0, 0},
        {"queue 1025 KiB", 9600, "8N1", 1025, SP_ERR_INVALID_ARG, 0, 0},
    };
    Pty pty;
    // Taken once for the whole table: each row must put the line back, or the next comparison
    // fails too.
    const termios before = pty.settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), c.bitrate, c.mode, c.queue), c.result);
        EXPECT_EQ(port.isOpen(), c.result == 0);
        if (c.result == 0) {
            const termios t = pty.settings();
            // The mask includes bits that must be clear. For "8n2" the expected value is CS8 |
            // CSTOPB, so parity or CRTSCTS left on would fail the row just as a missing stop bit
            // would.
            EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.cflag);
            EXPECT_EQ(cfgetospeed(&t), c.speed);
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        }
        // Close also runs after a refused Open. In the 7E2 and 6O1 rows the refusal comes after
        // the settings were tried, so the comparison below shows that they were undone.
        port.Close();
        EXPECT_TRUE(same_settings(pty.settings(), before));
    }
    SerPort port;
    EXPECT_EQ(port.Open(nullptr, 9600, "8N1", 32), SP_ERR_INVALID_ARG);
    EXPECT_EQ(port.Open(pty.name.c_str(), 9600, nullptr, 32), SP_ERR_INVALID_ARG);
}

TEST(Open, FailuresAndSecondOpen) {
    Pty pty;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), 0);
    EXPECT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), SP_ERR_ALREADY_OPEN);
    // An open port answers Check with an SP_ERR_ code, not with one of the SP_CHECK_ verdicts.
    EXPECT_EQ(port.Check(pty.name.c_str()), SP_ERR_ALREADY_OPEN);
    EXPECT_TRUE(port.isOpen());

    // While open, the device is ours alone: locked, and marked exclusive. Root passes
    // the mark, so the mark itself is what shows it was taken; Close clears it.
    int excl = 0;
    // The exclusive mark belongs to the terminal, not to a descriptor, so the Pty's own slave
    // descriptor can read what the port set.
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_NE(excl, 0);
    SerPort other;
    EXPECT_EQ(other.Check(pty.name.c_str()), SP_CHECK_ACCESS_DENIED);
    SerPort_E other_e;
    try {
        // SerPort_E reports by throwing, so the next line is reached only if Open wrongly
        // succeeded. The text expected is that of EWOULDBLOCK, the error of a refused non-blocking
        // flock.
        other_e.Open(pty.name.c_str(), 9600, "8N1", 32);
        ADD_FAILURE() << "opened a device in use";
    } catch (const SerPort_Exception& e) {
        EXPECT_STREQ(e.what(),
                     "Open(): WIN32 CreateFile() failed: Resource temporarily unavailable");
    }
    port.Close();
    port.Close();  // a second Close does nothing
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    EXPECT_EQ(other.Check(pty.name.c_str()), SP_CHECK_OK);

    SerPort_E missing;
    try {
        missing.Open("/dev/zentrava-none", 9600, "8N1", 32);
        ADD_FAILURE() << "opened a missing device";
    } catch (const SerPort_Exception& e) {
        EXPECT_STREQ(e.what(), "Open(): WIN32 CreateFile() failed: No such file or directory");
    }
}

// Whatever an earlier program left on the line, Open sets every field itself, and
// Close gives back exactly what it found.
TEST(Open, StartsFromACleanLineAndCloseGivesItBack) {
    // The enumerators index the fields array below, so both must keep the same order: control is
    // 2, and fields[2] is c_cflag.
    enum Field { in, out, control, local };
    const struct {
        const char* name;
        Field field;
        tcflag_t flags;
    } cases[] = {
        {"CMSPAR", control, CMSPAR},
        {"HUPCL", control, HUPCL},
        {"CRTSCTS", control, CRTSCTS},
        {"IGNPAR", in, IGNPAR},
        {"INPCK", in, INPCK},
        {"PARMRK", in, PARMRK},
        {"ISTRIP", in, ISTRIP},
        {"IUCLC", in, IUCLC},
        {"IGNBRK and BRKINT", in, IGNBRK | BRKINT},
        {"IXON, IXOFF and IXANY", in, IXON | IXOFF | IXANY},
        {"output post-processing", out, OPOST | ONLCR | OLCUC},
        {"canonical input with echo", local, ICANON | ECHO | ECHOE | ISIG | IEXTEN},
        {"XCASE and TOSTOP", local, XCASE | TOSTOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new terminal per row keeps the flags of one row from adding to those of the next.
        Pty pty;
        termios left = pty.settings();
        tcflag_t* fields[] = {&left.c_iflag, &left.c_oflag, &left.c_cflag, &left.c_lflag};
        *fields[c.field] |= c.flags;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &left), 0);
        // Read back instead of reusing left: tcsetattr reports success when any of the changes was
        // made, so the device may hold less than was asked.
        const termios before = pty.settings();

        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        const termios t = pty.settings();
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        // On Linux the speed code sits inside c_cflag, so it is masked out here and compared
        // separately. The exact match also proves that CMSPAR, HUPCL and CRTSCTS were cleared.
        EXPECT_EQ(t.c_cflag & ~CBAUD, static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
        port.Close();
        EXPECT_TRUE(same_settings(pty.settings(), before));
    }
}

// A second zentrava started by mistake must not disturb the upload of the first.
TEST(Probe, LeavesTheHoldersPendingOutputAlone) {
    // The errno column counts only in rows that call Open; the Check rows leave it 0.
    const struct {
        const char* name;
        bool holder_locks;
        bool holder_exclusive;  // marked exclusive, as macOS's driver tells it
        bool open;              // our Open (refused) and Close instead of Check
        int result;
        int open_errno;
    } cases[] = {
        {"holder with a lock, our probe", true, false, false, SP_CHECK_ACCESS_DENIED, 0},
        {"holder without a lock, our probe", false, false, false, SP_CHECK_OK, 0},
        {"holder with a lock, our refused open", true, false, true, SP_ERR_CREATEFILE, EWOULDBLOCK},
        {"holder exclusive (macOS), our probe", false, true, false, SP_CHECK_ACCESS_DENIED, 0},
        {"holder exclusive (macOS), our refused open", false, true, true, SP_ERR_CREATEFILE, EBUSY},
    };
    // The letters repeat every 26 bytes, so byte 26 is 'a' again. The size is compared as well,
    // which exposes a lost stretch even if the pattern still lined up.
    std::vector<std::uint8_t> output(8000);
    for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>('a' + i % 26);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        termios raw = pty.settings();
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
        const int holder = open(pty.name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder, 0);
        if (c.holder_locks) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        // Nobody reads the master yet, so the terminal itself must hold all 8000 bytes. They are
        // the pending output that a flush by the second port would destroy.
        ASSERT_EQ(write(holder, output.data(), output.size()), static_cast<ssize_t>(output.size()));
        // Clears the global mark however the row ends, so that a later terminal with the same
        // device number is not taken for an exclusive one.
        struct Unmark {
            ~Unmark() { g_exclusive_elsewhere = 0; }
        } unmark;
        if (c.holder_exclusive) g_exclusive_elsewhere = device_of(pty);

        SerPort port;
        if (c.open) {
            errno = 0;
            EXPECT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), c.result);
            EXPECT_EQ(errno, c.open_errno);
            port.Close();
        } else {
            EXPECT_EQ(port.Check(pty.name.c_str()), c.result);
        }
        g_exclusive_elsewhere = 0;
        // read_exactly gives up after a few seconds, so flushed output shows as a short result and
        // not as a hang.
        EXPECT_EQ(read_exactly(pty.master, output.size()), output);
        close(holder);
    }
}

TEST(Port, EveryOperationOnAClosedPortFails) {
    SerPort port;
    std::uint8_t b = 0;
    SerPort_INFO info{};
    // The arguments are valid ones, so the closed state is the reason left for a refusal. The
    // trace is the row-by-row index: 3 is WaitForReads.
    const std::function<int()> ops[] = {
        [&] { return port.Write(&b, 1); },    [&] { return port.Read(&b, 1); },
        [&] { return port.PendingReads(); },  [&] { return port.WaitForReads(10); },
        [&] { return port.WaitForWrites(); }, [&] { return port.PurgeReads(); },
        [&] { return port.PurgeWrites(); },   [&] { return port.PurgeAll(); },
        [&] { return port.SetRTS(); },        [&] { return port.ClearRTS(); },
        [&] { return port.SetDTR(); },        [&] { return port.ClearDTR(); },
        [&] { return port.SetFlowOff(); },    [&] { return port.SetFlowXonXoff(); },
        [&] { return port.SetFlowRtsCts(); }, [&] { return port.SendBreak(); },
        [&] { return port.GetLineState(); },  [&] { return port.GetComStatus(&info); },
    };
    for (size_t i = 0; i < std::size(ops); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i](), SP_ERR_NOT_OPEN);
    }
}

TEST(Port, UnprivilegedUserAndDeviceModes) {
    if (geteuid() != 0) ZENTRAVA_SKIP_OR_FAIL("needs root to switch to an unprivileged user");
    Pty pty;  // its own descriptor of the device stays open throughout
    // The Pty's open descriptor matters here: the exclusive mark lasts while the terminal is open
    // anywhere, and it refuses an unprivileged open with EBUSY. A mark left by Close would
    // therefore make the second round fail with 4 or 5.
    ASSERT_EQ(chmod(pty.name.c_str(), 0666), 0);
    const std::string name = pty.name;
    // Giving up root cannot be undone, so it happens in a child. The exit code names the failed
    // step, or is 200 plus the signal that ended the child.
    const int open_close = in_child([&] {
        if (!drop_root()) return 1;
        SerPort port;
        if (port.Check(name.c_str()) != SP_CHECK_OK) return 2;
        if (port.Open(name.c_str(), 9600, "8N1", 32) != 0) return 3;
        port.Close();
        // Nothing left behind that would shut this user out.
        if (port.Check(name.c_str()) != SP_CHECK_OK) return 4;
        if (port.Open(name.c_str(), 9600, "8N1", 32) != 0) return 5;
        return 0;
    });
    EXPECT_EQ(open_close, 0);
    ASSERT_EQ(chmod(pty.name.c_str(), 0600), 0);
    const int denied = in_child([&] {
        if (!drop_root()) return 1;
        SerPort port;
        return port.Check(name.c_str()) == SP_CHECK_ACCESS_DENIED ? 0 : 2;
    });
    EXPECT_EQ(denied, 0);
}

TEST(Port, NeverBecomesTheControllingTerminal) {
    Pty pty;
    const std::string name = pty.name;
    const int result = in_child([&] {
        // A new session has no controlling terminal, and its leader can acquire one by opening a
        // terminal without O_NOCTTY. setsid fails for a process group leader, which a freshly
        // forked child is not.
        if (setsid() < 0) return 1;
        SerPort port;
        if (port.Open(name.c_str(), 9600, "8N1", 32) != 0) return 2;
        // With the port still open, /dev/tty must fail with ENXIO, the system's answer when a
        // process has no controlling terminal.
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        return tty < 0 && errno == ENXIO ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
}

// select() cannot watch a descriptor at or above FD_SETSIZE: Open says so instead of
// writing past the set. poll() has no such limit. The device gets FD_SETSIZE itself,
// the first number select() cannot watch.
TEST(Open, ADescriptorTheWaitCannotWatch) {
    Pty pty;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // With FD_SETSIZE at 1024 this asks for 1088, which leaves room for the fillers up to 1032 and
    // some more. Raising the hard limit as well needs privilege.
    if (files.rlim_cur < FD_SETSIZE + 64) {
        files.rlim_cur = FD_SETSIZE + 64;
        files.rlim_max = std::max<rlim_t>(files.rlim_max, files.rlim_cur);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0) << "needs more open files";
    }
    std::vector<int> filler;
    // open hands out the lowest free number, so the fillers close every gap on the way up. A
    // failed open ends the loop with -1, which is not stored, and the assertion below then reports
    // the shortfall.
    for (int fd = 0; fd >= 0 && fd < FD_SETSIZE + 8;) {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) filler.push_back(fd);
    }
    ASSERT_GE(filler.back(), FD_SETSIZE) << "raise the limit of open files";
    // Free those from the limit on, none below it.
    while (filler.back() >= FD_SETSIZE) {
        close(filler.back());
        filler.pop_back();
    }
    SerPort port;
    errno = 0;
    const int result = port.Open(pty.name.c_str(), 115200, "8N1", 32);
    // Saved at once, because Close and the closes below may change errno.
    const int open_errno = errno;
    port.Close();
    // Released before the checks, so that the descriptors are free again whichever way those turn
    // out.
    for (int fd : filler) close(fd);
    // The expected result depends on which wait is linked in. Any other name than these two fails
    // in the second branch.
    if (std::string(kPortWait) == "select") {
        EXPECT_EQ(result, SP_ERR_CREATEFILE);
        EXPECT_EQ(open_errno, EMFILE);
    } else {
        EXPECT_EQ(std::string(kPortWait), "poll");
        EXPECT_EQ(result, 0);
    }
}

}  // namespace

// The simplest host there can be, as a yardstick for the program's turnaround: one
// thread, blocking reads straight from the device, no queues, no fixed pauses, no
// checks. Whatever it cannot beat on a given machine and line is the line's and the
// machine's, not the program's.
//
//   blocking_host FIRMWARE DEVICE BITRATE [ignored...]
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "firmware.h"

namespace {

speed_t speed_of(int bitrate) {
    switch (bitrate) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        default: return B115200;
    }
}

bool read_byte(int fd, unsigned char& b) {
    return read(fd, &b, 1) == 1;
}

bool write_all(int fd, const unsigned char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: blocking_host FIRMWARE DEVICE BITRATE\n");
        return 1;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const Image image = load_image(file);
    const int fd = open(argv[2], O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, speed_of(std::atoi(argv[3])));
    tcsetattr(fd, TCSANOW, &t);

    // Wake-up, the announcement's five bytes, the download command, its 'F'.
    unsigned char b = 'x';
    if (!write_all(fd, &b, 1)) return 2;
    for (int i = 0; i < 5; ++i) {
        if (!read_byte(fd, b)) return 2;
    }
    const unsigned char command[] = {'@', '#'};
    if (!write_all(fd, command, sizeof command) || !read_byte(fd, b) || b != 'F') return 2;
    for (size_t pos = 0; pos + 1 < image.size();) {
        const size_t size = (image[pos] << 8 | image[pos + 1]) + 2u;
        if (!write_all(fd, &image[pos], size) || !read_byte(fd, b)) return 2;
        pos += size;
    }
    close(fd);
    return 0;
}

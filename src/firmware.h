// The firmware file: text of hexadecimal digit pairs, one pair per byte. The bytes
// form records, each a 16-bit big-endian length L followed by L bytes.
#ifndef ZENTRAVA_FIRMWARE_H
#define ZENTRAVA_FIRMWARE_H

#include <cstdint>
#include <fstream>
#include <istream>
#include <vector>

/// The largest image the target takes.
constexpr std::size_t FIRMWARE_MAX_SIZE = 393216;

using Image = std::vector<std::uint8_t>;

/// Reads the image from `in`. Characters pair strictly by position, each pair giving
/// the low 8 bits of strtol(pair, base 16); an odd last character is dropped. The
/// input is read as a Windows text-mode stream would give it (CR LF folded into LF,
/// input ended at Ctrl-Z), so one file gives one image on every platform. Looks at
/// `quit` before each pair. Throws GenericException "Terminated by user!",
/// "Firmware file too large!" or "Firmware file read error!".
Image load_image(std::istream& in);

/// Throws GenericException "Firmware file damaged!" unless `image` is a whole number of
/// records, the last one ending exactly at its end. An empty image passes.
void check_records(const Image& image);

/// The firmware file, opened at the start of the upload so that a missing file is
/// reported before the device is touched, and closed once loaded.
class FirmwareFile {
  public:
    /// Throws GenericException "Firmware file not found!" if `name` cannot be opened
    /// for reading as a file.
    explicit FirmwareFile(const char* name);
    /// load_image and check_records on the file's content; closes the file.
    Image Load();

  private:
    std::ifstream stream;
};

#endif

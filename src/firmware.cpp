#include "firmware.h"

#include <cstdlib>
#include <filesystem>

#include "zentrava.h"

namespace {

// The characters as a Windows text-mode stream delivers them.
class TextModeReader {
  public:
    explicit TextModeReader(std::istream& in) : in_(in) {}

    /// The next character, or EOF at the end of the input or on a read error.
    int get() {
        if (ended_) return EOF;
        int c = in_.get();
        if (c == 0x1A) c = EOF;
        if (c == '\r' && in_.peek() == '\n') c = in_.get();
        if (c == EOF) ended_ = true;
        return c;
    }

  private:
    std::istream& in_;
    bool ended_ = false;
};

}  // namespace

Image load_image(std::istream& in) {
    TextModeReader reader(in);
    Image image;
    // Pages of the reservation that are never written cost no memory, and the buffer is
    // never copied into a larger one as it fills.
    image.reserve(FIRMWARE_MAX_SIZE);
    char pair[3] = {'\0', '\0', '\0'};
    auto read_pair = [&]() {
        for (int i = 0; i < 2; ++i) {
            const int c = reader.get();
            if (c == EOF) return false;
            pair[i] = static_cast<char>(c);
        }
        return true;
    };
    while (read_pair()) {
        if (quit.load()) throw GenericException("Terminated by user!");
        if (image.size() >= FIRMWARE_MAX_SIZE) throw GenericException("Firmware file too large!");
        image.push_back(static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF));
    }
    if (in.bad()) throw GenericException("Firmware file read error!");
    return image;
}

void check_records(const Image& image) {
    std::size_t position = 0;
    while (position < image.size()) {
        if (image.size() - position < 2) throw GenericException("Firmware file damaged!");
        position += 2 + (image[position] << 8 | image[position + 1]);
    }
    if (position != image.size()) throw GenericException("Firmware file damaged!");
}

FirmwareFile::FirmwareFile(const char* name) {
    std::error_code ec;
    // A directory opens as a stream on some systems, but is no firmware file.
    if (!std::filesystem::is_directory(name, ec))
        stream.open(name, std::ios::in | std::ios::binary);
    if (!stream.is_open()) throw GenericException("Firmware file not found!");
}

Image FirmwareFile::Load() {
    Image image = load_image(stream);
    stream.close();
    check_records(image);
    return image;
}

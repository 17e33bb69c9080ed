// Any file content ends in an image of whole records or one of the loader's errors.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "firmware.h"
#include "zentrava.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const Image image = load_image(in);
        if (image.size() > FIRMWARE_MAX_SIZE || image.size() > size / 2) std::abort();
        check_records(image);
    } catch (const GenericException& e) {
        const char* known[] = {"Firmware file too large!", "Firmware file read error!",
                               "Firmware file damaged!"};
        bool ok = false;
        for (const char* k : known) ok |= std::strcmp(e.what(), k) == 0;
        if (!ok) std::abort();
    }
    return 0;
}

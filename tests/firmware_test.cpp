/*
 * Feeds in-memory text to load_image() and ready-made images to check_records(), and compares the
 * bytes or the exact message of the GenericException. The cases fix how characters pair into
 * bytes, where the size limit lies, and what a failing stream or an interrupt does. The interrupt
 * flag `quit` is global, so the test that sets it must clear it for the others.
 */
#include "firmware.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "zentrava.h"

namespace {

struct LoadCase {
    const char* name;
    std::string text;
    Image bytes;  // expected image when `error` is null
    const char* error;
};

Image load(const std::string& text) {
    std::istringstream in(text);
    return load_image(in);
}

TEST(LoadImage, TextToBytes) {
    // Characters are paired, not digits: "4G3\n" splits into "4G" and "3\n", giving 4 and 3. In
    // "0\r\n1" the folded line feed pairs with the 0, and the 1 is left over and dropped. The NUL
    // case passes a length because a plain literal would end at the NUL.
    const LoadCase cases[] = {
        {"empty file", "", {}, nullptr},
        {"one record", "0003AABBCC", {0x00, 0x03, 0xAA, 0xBB, 0xCC}, nullptr},
        {"blank pairs with the next digit", "00 1", {0x00, 0x01}, nullptr},
        {"odd last character dropped", "0102F", {0x01, 0x02}, nullptr},
        {"leading blank skipped", " A", {0x0A}, nullptr},
        {"leading line feed skipped", "\n4", {0x04}, nullptr},
        {"stops at a non-digit", "4G3\n", {0x04, 0x03}, nullptr},
        {"no digit gives 0", "GG  0x", {0x00, 0x00, 0x00}, nullptr},
        {"sign honoured", "-1+F", {0xFF, 0x0F}, nullptr},
        {"case does not matter", "aFAf", {0xAF, 0xAF}, nullptr},
        {"embedded NUL gives 0", std::string("\0A", 2), {0x00}, nullptr},
        // One file gives one image everywhere: as a Windows text-mode stream reads it.
        {"trailing CR LF folds into one dropped character", "0102\r\n", {0x01, 0x02}, nullptr},
        {"CR LF inside pairs as one line feed", "0\r\n1", {0x00}, nullptr},
        {"lone CR stays", "\r1\r\r\n", {0x01, 0x00}, nullptr},
        {"Ctrl-Z ends the input",
         "01\x1A"
         "02",
         {0x01},
         nullptr},
        {"Ctrl-Z inside a pair",
         "0\x1A"
         "2",
         {},
         nullptr},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), c.bytes);
    }
}

TEST(LoadImage, SizeLimit) {
    // Two characters make a byte, so this text fills the image exactly. One more character
    // completes no pair; two more are one byte too many.
    const std::string largest(2 * FIRMWARE_MAX_SIZE, '7');
    EXPECT_EQ(load(largest).size(), FIRMWARE_MAX_SIZE);
    EXPECT_EQ(load(largest + "7").size(), FIRMWARE_MAX_SIZE);  // odd character dropped
    try {
        load(largest + "77");
        FAIL() << "no exception";
    } catch (const GenericException& e) {
        EXPECT_STREQ(e.what(), "Firmware file too large!");
    }
}

// Gives a few characters, then fails as a broken disk would.
class FailingBuf : public std::streambuf {
  protected:
    // The get area holds one character, so each further character needs another call. Four zeros
    // make two whole pairs before the fifth call throws. By default an istream's own read
    // functions turn that exception into badbit, which must not pass for a normal end of file.
    int_type underflow() override {
        if (given_ < 4) {
            ch_ = '0';
            setg(&ch_, &ch_, &ch_ + 1);
            ++given_;
            return traits_type::to_int_type(ch_);
        }
        throw std::ios_base::failure("read error");
    }

  private:
    char ch_ = 0;
    int given_ = 0;
};

TEST(LoadImage, ReadErrorEndsTheLoad) {
    FailingBuf buf;
    std::istream in(&buf);
    try {
        load_image(in);
        FAIL() << "no exception";
    } catch (const GenericException& e) {
        EXPECT_STREQ(e.what(), "Firmware file read error!");
    }
}

TEST(LoadImage, InterruptIsNoticedPerPair) {
    quit = true;
    EXPECT_EQ(load("").size(), 0u);  // no pair, no check point
    try {
        load("00");
        // FAIL() would return from the test and leave `quit` set; ADD_FAILURE() goes on to the
        // reset below.
        ADD_FAILURE() << "no exception";
    } catch (const GenericException& e) {
        EXPECT_STREQ(e.what(), "Terminated by user!");
    }
    quit = false;
}

// A record is a two-byte length, high byte first, and that many bytes. {0x00, 0x03, 0x11, 0x22}
// promises three and holds two, so it is refused.
TEST(CheckRecords, WholeRecordsOnly) {
    struct Case {
        const char* name;
        Image image;
        bool whole;
    } cases[] = {
        {"empty image", {}, true},
        {"empty record", {0x00, 0x00}, true},
        {"one record", {0x00, 0x02, 0x11, 0x22}, true},
        {"two records", {0x00, 0x01, 0x11, 0x00, 0x00}, true},
        {"lone length byte", {0x00}, false},
        {"record cut short", {0x00, 0x03, 0x11, 0x22}, false},
        {"bytes behind the last record", {0x00, 0x01, 0x11, 0x22}, false},
        {"half a header behind the last record", {0x00, 0x00, 0x01}, false},
        {"length beyond the image", {0xFF, 0xFF, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.whole) {
            EXPECT_NO_THROW(check_records(c.image));
        } else {
            try {
                check_records(c.image);
                ADD_FAILURE() << "no exception";
            } catch (const GenericException& e) {
                EXPECT_STREQ(e.what(), "Firmware file damaged!");
            }
        }
    }
}

}  // namespace

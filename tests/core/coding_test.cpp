// Base64 and URL coding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

// hex_value maps one byte to its digit value or -1. The cases probe the neighbours of each digit
// range ('/' and ':' around the digits, '@' and 'G'/'g' around the letters), the NUL byte and a
// byte above 0x7f.
TEST(HexValue, DigitsInEitherCaseAndNothingElse) {
    struct Case {
        unsigned char c;
        int value;
    } cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {' ', -1}, {0, -1}, {0xB0, -1},
    };
    // The byte is streamed as an int, so a failure also names unprintable cases such as 0 or 0xB0.
    for (const Case& c : cases) EXPECT_EQ(hex_value(c.c), c.value) << static_cast<int>(c.c);
}

// Each three input bytes become four characters. One or two bytes left over give "==" or "="
// padding, as "f" gives "Zg==" and "fo" gives "Zm8=". The last two cases reach the two alphabet
// characters past the letters and digits, '/' and '+'.
TEST(Base64Encode, StandardAlphabetAndPadding) {
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"\xff\xfe", "//4="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        char out[64];
        // Filling the buffer with 'Z' first shows that base64_encode writes its own terminator;
        // without one, STREQ would run into the filler.
        std::memset(out, 'Z', sizeof out);
        base64_encode(out, sizeof out, c.text);
        EXPECT_STREQ(c.encoded, out) << c.text;
    }
}

// The capacity counts the terminating NUL, so at most capacity - 1 characters are kept. Capacity 3
// keeps "Zm", 6 keeps "Zm9vY", 1 leaves only the NUL, and 9 is just enough for the eight
// characters of "foobar" plus the NUL.
TEST(Base64Encode, CutsAtCapacityWithoutError) {
    struct Case {
        int capacity;
        const char* encoded;
    } cases[] = {{3, "Zm"}, {1, ""}, {5, "Zm9v"}, {6, "Zm9vY"}, {9, "Zm9vYmFy"}};
    for (const auto& c : cases) {
        // Four guard bytes of '#' past the given capacity must stay unchanged, showing that
        // nothing is written beyond it.
        std::vector<char> out(static_cast<std::size_t>(c.capacity) + 4, '#');
        base64_encode(out.data(), c.capacity, "foobar");
        EXPECT_STREQ(c.encoded, out.data()) << c.capacity;
        for (std::size_t i = static_cast<std::size_t>(c.capacity); i < out.size(); ++i) EXPECT_EQ('#', out[i]);
    }
}

// Decoding takes alphabet characters four at a time. With capacity 4, "Zm9vYmFy" yields only
// "foo": three bytes plus the NUL fill the buffer. An empty text with capacity 8 must still give a
// terminated empty result and length 0.
TEST(Base64Decode, GroupsOfFourAndFirstPaddingEnds) {
    struct Case {
        const char* text;
        int capacity;
        const char* decoded;
    } cases[] = {
        {"Zm9vYmFy", 64, "foobar"},
        {"Zm9vYg==", 64, "foob"},
        {"Zm9vYmE=", 64, "fooba"},
        {"Zm9v\r\nYm Fy", 64, "foobar"},  // characters outside the alphabet are skipped
        {"Zm9vYmF", 64, "foo"},           // a final group without "=" is not decoded
        {"Zm8=Ymfy", 64, "fo"},           // the first "=" ends the decoding
        {"Zg=", 64, "f"},
        {"Zm9vZ===", 64, "food"},         // "=" decodes the group begun so far, the rest as 0
        {"QR==", 64, "A\x10"},           // left-over bits of a cut group are kept
        {"AGFiZm9v", 64, "foo"},          // a decoded NUL loses the rest of its group
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 64, "Aladdin:open sesame"},
        {"Zm9vYmFy", 4, "foo"},
        {"", 8, ""},
    };
    for (const auto& c : cases) {
        // The 'Q' filler checks that the decoder terminates its output. The returned length is
        // compared with strlen of the expected text, so bytes after a decoded NUL never count
        // toward it.
        std::vector<char> out(static_cast<std::size_t>(c.capacity), 'Q');
        const int length = base64_decode(out.data(), c.capacity, c.text);
        EXPECT_STREQ(c.decoded, out.data()) << c.text;
        EXPECT_EQ(static_cast<int>(std::strlen(c.decoded)), length) << c.text;
    }
}

// The width is 0 for a byte copied as it is and 3 for a %xx escape. A blank gets 1 in every set,
// even a null one, since it is written as one character. Control bytes, 0x7f and bytes above 0x7f
// are escaped whatever the set. A null or empty set escapes nothing else, so '%' under "" stays
// plain.
TEST(UrlEncodeWidth, ByByteAndSet) {
    struct Case {
        const char* set;
        unsigned char byte;
        int width;
    } cases[] = {
        {"&=+", ' ', 1}, {"&=+", '&', 3}, {"&=+", 'a', 0}, {"&=+", '~', 0}, {"&=+", '!', 0},
        {"&=+", 0x1f, 3}, {"&=+", 0x01, 3}, {"&=+", 0x7f, 3}, {"&=+", 0x80, 3}, {"&=+", 0xff, 3},
        {nullptr, '&', 0}, {nullptr, ' ', 1}, {nullptr, '\n', 3}, {nullptr, 0xe9, 3},
        {" ", ' ', 1}, {"%", '%', 3}, {"", '%', 0},
    };
    for (const auto& c : cases) {
        // The set is streamed as "(null)" when absent, because streaming a null const char* would
        // be undefined.
        EXPECT_EQ(c.width, url_encode_width(c.set, c.byte)) << (c.set ? c.set : "(null)") << " " << int(c.byte);
    }
}

// The needed size counts the NUL: " %26%e9" is 7 characters plus 1, giving 8, and an empty text
// needs 1. A blank in the set turns blanks into '+' (" =+" gives "+&%e9"); otherwise blanks pass
// unchanged. Escapes use lowercase hex digits.
TEST(UrlEncode, EscapesAndBlanksBySet) {
    struct Case {
        const char* set;
        const char* text;
        const char* encoded;
        int needed;
    } cases[] = {
        {"&=+", " &\xe9", " %26%e9", 8},
        {" =+", " &\xe9", "+&%e9", 6},
        {nullptr, " &\xe9", " &%e9", 6},
        {"&", "abc", "abc", 4},
        {"&", "", "", 1},
        {"<>\"", "a<b>\"", "a%3cb%3e%22", 12},
        {"", "\t\x7f\xff", "%09%7f%ff", 10},
        {" &", "a b&c", "a+b%26c", 8},
    };
    for (const auto& c : cases) {
        char out[64];
        std::memset(out, 'Q', sizeof out);
        // Starting at -5 makes sure the reported size was really written by the call.
        int needed = -5;
        EXPECT_EQ(1, url_encode(c.set, c.text, out, sizeof out, &needed)) << c.text;
        EXPECT_STREQ(c.encoded, out) << c.text;
        EXPECT_EQ(c.needed, needed) << c.text;
        // A null size pointer is accepted; the same call still succeeds when only the output is
        // wanted.
        EXPECT_EQ(1, url_encode(c.set, c.text, out, sizeof out, nullptr)) << c.text;
    }
}

// A null buffer with capacity 0 returns 0 but reports the full size, which then works as an exact
// capacity. One byte less fails, writes nothing at all, and reports the same size again.
TEST(UrlEncode, SizeQueryThenExactCapacity) {
    const char* text = "a b&c=\x01";
    int needed = 0;
    EXPECT_EQ(0, url_encode("&=", text, nullptr, 0, &needed));
    ASSERT_EQ(14, needed);  // a, blank, %26, c, %3d, %01 and the NUL

    std::vector<char> exact(static_cast<std::size_t>(needed));
    EXPECT_EQ(1, url_encode("&=", text, exact.data(), needed, nullptr));
    EXPECT_STREQ("a b%26c%3d%01", exact.data());

    std::vector<char> small(static_cast<std::size_t>(needed), 'Q');
    int again = 0;
    EXPECT_EQ(0, url_encode("&=", text, small.data(), needed - 1, &again));
    EXPECT_EQ(needed, again);
    for (char c : small) EXPECT_EQ('Q', c);  // nothing written
}

// A null text returns 0, reports a size of 0 and leaves the buffer as it was.
TEST(UrlEncode, NullTextReportsZero) {
    char out[8] = "keep";
    int needed = 99;
    EXPECT_EQ(0, url_encode("&", nullptr, out, sizeof out, &needed));
    EXPECT_EQ(0, needed);
    EXPECT_STREQ("keep", out);
}

// Decodes from a heap copy of exactly the text's size, so that AddressSanitizer
// catches a read beyond its NUL.
std::string decode(const std::string& text) {
    std::unique_ptr<char[]> in(new char[text.size() + 1]);
    std::memcpy(in.get(), text.c_str(), text.size() + 1);
    // The output is zeroed and as long as the input plus one, and every byte of it is returned.
    // The expected strings therefore list the zeros left after the decoded text, which never
    // outgrows the input.
    std::vector<char> out(text.size() + 1, 0);
    url_decode(out.data(), in.get());
    return std::string(out.data(), out.size());
}

// '+' stays '+', and a '%' with fewer than two characters after it is copied literally. Otherwise
// the two characters after '%' are consumed even when they are not hex digits, and these cases pin
// the byte that such pairs produce ("%zz" gives a NUL that is written and followed by "X").
TEST(UrlDecode, EscapesAndPlainCharacters) {
    struct Case {
        const char* text;
        std::string decoded;  // every output byte, NULs included
    } cases[] = {
        {"%41%2b+", std::string("A++\0\0\0\0\0", 8)},
        {"a%20b", std::string("a b\0\0\0", 6)},
        {"abc%", std::string("abc%\0", 5)},
        {"abc%4", std::string("abc%4\0", 6)},
        {"%", std::string("%\0", 2)},
        {"%zzX", std::string("\0X\0\0\0", 5)},
        {"%4A%4a", std::string("JJ\0\0\0\0\0", 7)},
        {"% 5", std::string("\x05\0\0\0", 4)},
        {"%-1", std::string("\xff\0\0\0", 4)},
        {"%+f", std::string("\x0f\0\0\0", 4)},
        {"%1g", std::string("\x01\0\0\0", 4)},
        {"%e9!", std::string("\xe9!\0\0\0", 5)},
        {"", std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decoded, decode(c.text)) << c.text;
    }
}

// url_decode terminates its output itself, so the 'Q' filler must not show. Decoding in place
// works because the output never runs ahead of the input: each three-character escape yields one
// byte.
TEST(UrlDecode, TerminatesEvenInAnUnclearedOrSharedBuffer) {
    char out[16];
    std::memset(out, 'Q', sizeof out);
    url_decode(out, "a%41b");
    EXPECT_STREQ("aAb", out);

    char in_place[] = "x%2Fy%2fz";
    url_decode(in_place, in_place);
    EXPECT_STREQ("x/y/z", in_place);
}

}  // namespace

// RFC 4231's cases: a short key, a key longer than a block, a long text.
TEST(Coding, HmacSha256MatchesPublishedVectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* expected;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        unsigned char out[32];
        // The key is passed as unsigned bytes with an explicit length, so keys made of non-text
        // bytes such as 0x0b or 0xaa are handled. The data is also given by length.
        hmac_sha256(reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size(), c.data.data(), c.data.size(),
                    out);
        char hex[65];
        // Each byte becomes two lowercase hex digits. The size 3 leaves snprintf room for its NUL,
        // which the next byte overwrites, and the last write terminates hex at index 64.
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
        EXPECT_STREQ(hex, c.expected) << c.data;
    }
}

// The built-in resources: names, types and order; images that decode at
// their listed sizes; style sheets that address built-in images only, and the
// script's names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "content/content.h"

namespace {

// Finds the name by exact, case-sensitive comparison and returns the bytes with their stated size,
// so zero bytes inside images are kept.
std::string resource_text(const char* name) {
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(all[i].name, name) == 0) {
            return std::string(reinterpret_cast<const char*>(all[i].data), static_cast<std::size_t>(all[i].size));
        }
    }
    // A missing name is a non-fatal failure; the empty result then fails the caller's own checks
    // instead of stopping the test.
    ADD_FAILURE() << "no built-in resource " << name;
    return "";
}

TEST(BuiltinResources, NamesTypesAndOrder) {
    // Compared index by index, so the list pins the order as well as the names and types.
    const char* const expected[][2] = {
        {"body-bg.gif", "gif"},   {"green.png", "png"},         {"ie6.css", "css"},     {"ie7.css", "css"},
        {"info.png", "png"},      {"main.js", "js"},            {"menu-tab.gif", "gif"}, {"menu-tab-left.gif", "gif"},
        {"pipe.gif", "gif"},      {"red.png", "png"},           {"reset.css", "css"},   {"screen.css", "css"},
        {"shadow-bottom.gif", "gif"}, {"kx-logo.gif", "gif"},   {"kx-logo.png", "png"}, {"yellow.png", "png"},
        {"ajax-loader.gif", "gif"}, {"favicon.png", "png"},
    };
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    // The count must match exactly: 18 resources.
    ASSERT_EQ(count, static_cast<int>(sizeof expected / sizeof expected[0]));
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(all[i].name, expected[i][0]) << i;
        EXPECT_STREQ(all[i].type, expected[i][1]) << i;
        EXPECT_GT(all[i].size, 0) << all[i].name;
    }
}

TEST(BuiltinResources, TheModuleTableHoldsCopiesOfEveryResourceAndAnEmptyEnd) {
    // The table is a linked list built from the resource array.
    resourceEntry* table = build_builtin_table();
    ASSERT_NE(table, nullptr);
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    const resourceEntry* node = table;
    for (int i = 0; i < count; ++i, node = node->next) {
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->name, all[i].name);
        ASSERT_EQ(node->size, all[i].size);
        // A different address with equal bytes shows each entry holds its own copy rather than
        // pointing at the built-in array.
        EXPECT_NE(static_cast<const void*>(node->data), static_cast<const void*>(all[i].data));
        EXPECT_EQ(std::memcmp(node->data, all[i].data, static_cast<std::size_t>(node->size)), 0);
    }
    // After the last resource comes one more node with an empty name and no successor.
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, "");
    EXPECT_EQ(node->next, nullptr);
    int blocks = 0;
    // Freeing reports the nodes freed (18 resources plus the terminator, 19) and, through blocks,
    // the data blocks freed: one per resource, none for the terminator.
    EXPECT_EQ(free_resource_table(table, &blocks), count + 1);
    EXPECT_EQ(blocks, count);
}

// ---- images ----

unsigned u16le(const std::string& s, std::size_t at) {
    // Little-endian: bytes 0x20, 0x03 read as 0x0320, which is 800.
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32be(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // Big-endian: the first byte ends up most significant.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Decodes a GIF's LZW data; returns the number of pixel indices, -1 when the
// stream is malformed.
long lzw_pixel_count(const std::string& data, int min_code_size) {
    // For a minimum code size of 2, the clear code is 4, the end code is 5, and the first codes
    // are 3 bits wide.
    const int clear = 1 << min_code_size;
    const int end = clear + 1;
    int code_size = min_code_size + 1;
    std::vector<std::vector<int>> table;
    auto reset = [&] {
        // One single-index entry per literal plus empty slots for the clear and end codes, so the
        // first added string gets code clear + 2.
        table.assign(static_cast<std::size_t>(clear + 2), {});
        for (int i = 0; i < clear; ++i) table[static_cast<std::size_t>(i)] = {i};
        code_size = min_code_size + 1;
    };
    reset();
    long pixels = 0;
    std::size_t bit = 0;
    std::vector<int> prev;
    bool have_prev = false;
    // Stops when fewer bits remain than one whole code needs.
    while (bit + static_cast<std::size_t>(code_size) <= data.size() * 8) {
        int code = 0;
        for (int i = 0; i < code_size; ++i, ++bit) {
            // Codes are packed from the least significant bit of each byte, and each code's first
            // bit is its lowest.
            code |= ((static_cast<unsigned char>(data[bit >> 3]) >> (bit & 7)) & 1) << i;
        }
        if (code == clear) {
            reset();
            have_prev = false;
            continue;
        }
        if (code == end) return pixels;
        std::vector<int> entry;
        // The first code after a clear has no earlier string to extend, so only a literal is
        // allowed.
        if (!have_prev) {
            if (code >= clear) return -1;
            entry = table[static_cast<std::size_t>(code)];
        } else if (code < static_cast<int>(table.size())) {
            entry = table[static_cast<std::size_t>(code)];
            std::vector<int> added = prev;
            added.push_back(entry[0]);
            // The table never grows past 4096 entries, the most 12-bit codes can address.
            if (table.size() < 4096) table.push_back(added);
        } else if (code == static_cast<int>(table.size())) {
            entry = prev;
            entry.push_back(prev[0]);
            if (table.size() < 4096) table.push_back(entry);
        } else {
            return -1;
        }
        // Adds the length of every decoded string; the caller compares the total with width times
        // height.
        pixels += static_cast<long>(entry.size());
        prev = entry;
        have_prev = true;
        // Codes widen once the table fills the current width: with a minimum of 2, reaching 8
        // entries moves from 3-bit to 4-bit codes, and 12 bits is the limit.
        if (static_cast<int>(table.size()) == (1 << code_size) && code_size < 12) ++code_size;
    }
    return -1;  // no end code
}

// error names the first problem found and stays empty while the file is valid.
struct GifInfo {
    bool valid = false;
    unsigned width = 0, height = 0;
    int frames = 0;
    bool loops = false;
    bool transparency = false;
    std::string error;
};

GifInfo parse_gif(const std::string& s) {
    GifInfo info;
    // 13 bytes are the signature plus the 7-byte screen descriptor; only the 89a signature is
    // accepted.
    if (s.size() < 13 || s.compare(0, 6, "GIF89a") != 0) {
        info.error = "signature";
        return info;
    }
    info.width = u16le(s, 6);
    info.height = u16le(s, 8);
    unsigned char packed = static_cast<unsigned char>(s[10]);
    std::size_t at = 13;
    // A set top bit means a global colour table follows, 3 bytes times 2 to the power (low three
    // bits + 1): low bits 7 give 768 bytes.
    if (packed & 0x80) at += 3u * (2u << (packed & 7));
    // Walks length-prefixed sub-blocks up to the zero-length terminator, optionally collecting
    // their data; false means the data ran past the end.
    auto skip_sub_blocks = [&](std::string* collect) {
        while (at < s.size()) {
            std::size_t n = static_cast<unsigned char>(s[at++]);
            if (n == 0) return true;
            if (at + n > s.size()) return false;
            if (collect) collect->append(s, at, n);
            at += n;
        }
        return false;
    };
    while (at < s.size()) {
        unsigned char kind = static_cast<unsigned char>(s[at++]);
        if (kind == 0x3B) {
            // The trailer must be the file's last byte.
            info.valid = at == s.size();
            if (!info.valid) info.error = "bytes after the trailer";
            return info;
        }
        if (kind == 0x21) {
            unsigned char label = static_cast<unsigned char>(s[at++]);
            // An application extension's first sub-block is 11 bytes long, so its size byte and
            // identifier are compared together as 12 bytes.
            if (label == 0xFF && s.compare(at, 12, std::string("\x0bNETSCAPE2.0", 12)) == 0) info.loops = true;
            // For a graphic control extension, at points at the block size byte, so at + 1 is the
            // packed field whose lowest bit marks a transparent colour.
            if (label == 0xF9 && (static_cast<unsigned char>(s[at + 1]) & 1)) info.transparency = true;
            if (!skip_sub_blocks(nullptr)) break;
        } else if (kind == 0x2C) {
            // The 9 bytes after the separator are left, top, width, height and the packed field;
            // the frame's own size comes from them.
            unsigned w = u16le(s, at + 4), h = u16le(s, at + 6);
            unsigned char frame_packed = static_cast<unsigned char>(s[at + 8]);
            at += 9;
            // A local colour table is sized the same way as the global one.
            if (frame_packed & 0x80) at += 3u * (2u << (frame_packed & 7));
            // The byte after the descriptor and any table is the LZW minimum code size; the image
            // data is then gathered from its sub-blocks.
            int min_code = static_cast<unsigned char>(s[at++]);
            std::string data;
            if (!skip_sub_blocks(&data)) break;
            // Each frame must decode to exactly one index per pixel; a short or long stream fails.
            if (lzw_pixel_count(data, min_code) != static_cast<long>(w) * h) {
                info.error = "frame does not decode to its size";
                return info;
            }
            ++info.frames;
        } else {
            info.error = "unknown block";
            return info;
        }
    }
    // Reaching here means the bytes ran out or a sub-block overran before any trailer.
    if (info.error.empty()) info.error = "truncated";
    return info;
}

// CRC-32 over bytes [at, at + n), bit by bit with the reflected polynomial PNG uses.
std::uint32_t crc32(const std::string& s, std::size_t at, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = at; i < at + n; ++i) {
        c ^= static_cast<unsigned char>(s[i]);
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

struct PngInfo {
    bool valid = false;
    std::uint32_t width = 0, height = 0;
    // Stays -1 until an IHDR chunk is seen.
    int colour_type = -1;
    std::string error;
};

PngInfo parse_png(const std::string& s) {
    PngInfo info;
    // Only the 8-byte PNG signature is accepted.
    if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        info.error = "signature";
        return info;
    }
    std::size_t at = 8;
    bool idat = false;
    // Every chunk has 12 bytes around its data: 4 for the length, 4 for the type, 4 for the CRC.
    while (at + 12 <= s.size()) {
        std::uint32_t n = u32be(s, at);
        std::string kind = s.substr(at + 4, 4);
        // A length running past the end leaves the loop as truncated.
        if (at + 12 + n > s.size()) break;
        // The CRC covers the type and the data, n + 4 bytes from at + 4.
        if (crc32(s, at + 4, n + 4) != u32be(s, at + 8 + n)) {
            info.error = "bad CRC in " + kind;
            return info;
        }
        if (kind == "IHDR") {
            info.width = u32be(s, at + 8);
            info.height = u32be(s, at + 12);
            // The colour type is the tenth byte of IHDR data, after the 8 bytes of width and
            // height and the bit depth.
            info.colour_type = static_cast<unsigned char>(s[at + 17]);
        }
        if (kind == "IDAT") idat = true;
        at += 12 + n;
        if (kind == "IEND") {
            // Valid only with at least one IDAT and IEND as the final chunk.
            info.valid = idat && at == s.size();
            if (!info.valid) info.error = "no image data or bytes after IEND";
            return info;
        }
    }
    info.error = "truncated";
    return info;
}

TEST(BuiltinResources, ImagesDecodeAtTheirListedSizes) {
    struct Case {
        const char* name;
        unsigned width, height;
        int frames;  // GIF only
    };
    const Case cases[] = {
        {"body-bg.gif", 800, 1, 1},   {"green.png", 13, 13, 0},        {"info.png", 19, 20, 0},
        {"menu-tab.gif", 300, 33, 1}, {"menu-tab-left.gif", 5, 33, 1}, {"pipe.gif", 326, 2, 1},
        {"red.png", 13, 13, 0},       {"shadow-bottom.gif", 1, 20, 1}, {"kx-logo.gif", 153, 33, 1},
        {"kx-logo.png", 153, 33, 0},  {"yellow.png", 13, 13, 0},       {"ajax-loader.gif", 16, 16, 6},
        {"favicon.png", 32, 32, 0},
    };
    for (const Case& c : cases) {
        std::string bytes = resource_text(c.name);
        // Names containing ".gif" are parsed as GIF, all others as PNG.
        if (std::strstr(c.name, ".gif")) {
            GifInfo gif = parse_gif(bytes);
            EXPECT_TRUE(gif.valid) << c.name << ": " << gif.error;
            EXPECT_EQ(gif.width, c.width) << c.name;
            EXPECT_EQ(gif.height, c.height) << c.name;
            EXPECT_EQ(gif.frames, c.frames) << c.name;
        } else {
            PngInfo png = parse_png(bytes);
            EXPECT_TRUE(png.valid) << c.name << ": " << png.error;
            EXPECT_EQ(png.width, c.width) << c.name;
            EXPECT_EQ(png.height, c.height) << c.name;
            EXPECT_EQ(png.colour_type, 6) << c.name << " keeps an alpha channel";
        }
    }
}

TEST(BuiltinResources, TheBusyIndicatorLoopsForever) {
    GifInfo gif = parse_gif(resource_text("ajax-loader.gif"));
    ASSERT_TRUE(gif.valid) << gif.error;
    EXPECT_TRUE(gif.loops);
    EXPECT_TRUE(gif.transparency);
    std::string bytes = resource_text("ajax-loader.gif");
    // Locates the looping extension by its size byte and identifier.
    std::size_t at = bytes.find(std::string("\x0bNETSCAPE2.0", 12));
    ASSERT_NE(at, std::string::npos);
    // Sub-block: length 3, id 1, loop count 0 (for ever).
    EXPECT_EQ(bytes.substr(at + 12, 4), std::string("\x03\x01\x00\x00", 4));
}

// ---- style sheets and script ----

// Whether the sheet styles what the pages carry: tests/console/style_sheet_test.cpp.
TEST(BuiltinResources, MainStyleSheetBeginsWithTheResetSheet) {
    const std::string css = resource_text("screen.css");
    // rfind from position 0 only matches at the start, so the import must be the very first text.
    EXPECT_EQ(css.rfind("@import url(\"reset.css\");", 0), 0u) << css.substr(0, 80);
}

TEST(BuiltinResources, StyleSheetsAddressOnlyBuiltInImages) {
    for (const char* sheet : {"screen.css", "reset.css", "ie6.css", "ie7.css"}) {
        const std::string css = resource_text(sheet);
        // Each search resumes one past the previous match, so every url( is visited once.
        for (std::size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 1)) {
            // Takes everything up to the next closing parenthesis, quotes included, so only the
            // reset sheet's quoted import is told apart.
            std::string target = css.substr(at + 4, css.find(')', at) - at - 4);
            if (target == "\"reset.css\"") continue;
            ASSERT_EQ(target.rfind("/embedded/", 0), 0u) << sheet << ": " << target;
            // 10 is the length of "/embedded/", leaving the bare resource name.
            std::string name = target.substr(10);
            EXPECT_NE(name, "kx-logo.png") << sheet;
            EXPECT_NE(name, "ajax-loader.gif") << sheet;
            int count = 0;
            const builtinResource* all = builtin_resources(&count);
            bool known = false;
            // The name must equal a resource name exactly, case included.
            for (int i = 0; i < count; ++i) known = known || name == all[i].name;
            EXPECT_TRUE(known) << sheet << " names " << name;
        }
    }
}

TEST(BuiltinResources, SmallStyleSheetsHoldTheirCorrections) {
    struct Case {
        const char* sheet;
        const char* text;
    };
    const Case cases[] = {
        {"reset.css", "margin: 0;"},
        {"reset.css", "padding: 0;"},
        {"reset.css", "border: 0;"},
        {"reset.css", "outline: 0;"},
        {"reset.css", "list-style: none;"},
        {"reset.css", "quotes: none;"},
        {"reset.css", "border-collapse: collapse;"},
        {"reset.css", "border-spacing: 0;"},
        {"reset.css", "table, caption, tbody, tfoot, thead, tr, th, td {"},
        {"ie6.css", "td.green"},
        {"ie6.css", "td.yellow"},
        {"ie6.css", "td.red { background-color: transparent; }"},
        {"ie6.css", "#navigation { float: right; margin-right: 10px; margin-top: 20px; }"},
        {"ie6.css", "img.logo { margin-left: 10px; }"},
        {"ie6.css", ".status { margin-top: 10px; }"},
        {"ie6.css", ".left_column { margin-left: 0; }"},
        {"ie7.css", ".content { margin-top: 0; }"},
        {"ie7.css", ".status { padding-top: 9px; }"},
    };
    // Each text must appear verbatim somewhere in its sheet; spacing counts.
    for (const Case& c : cases) EXPECT_NE(resource_text(c.sheet).find(c.text), std::string::npos) << c.sheet << ": " << c.text;
}

TEST(BuiltinResources, ScriptHoldsTheFunctionsAlertsFormsAndFields) {
    const std::string js = resource_text("main.js");
    const char* const texts[] = {
        "function showHelp(helpId, boxId)",
        "function validatePass(form)",
        "function savePass()",
        "function installApp()",
        "function installer()",
        "'Please fill out both fields!'",
        "'Your passwords do not match!'",
        "'Please enter the package file.'",
        "document.forms['admin_password']",
        "document.forms['install_app']",
        "form.elements['package']",
        "form.pass1",
        "form.pass2",
        "document.getElementById('installers')",
        "form.action = '/config';",
        "visibility = 'visible'",
        "visibility = 'hidden'",
    };
    // Each text must appear verbatim in the script.
    for (const char* t : texts) EXPECT_NE(js.find(t), std::string::npos) << t;
    // A form never goes back to the page's own address, query and all.
    EXPECT_EQ(js.find("form.action = '';"), std::string::npos);
    // validatePass examines pass1 before pass2, and the mismatch focuses pass1.
    EXPECT_LT(js.find("form.pass1.value == ''"), js.find("form.pass2.value == ''"));
    // branch runs from the mismatch alert to the first return false after it, which is the
    // mismatch path.
    std::size_t mismatch = js.find("'Your passwords do not match!'");
    std::string branch = js.substr(mismatch, js.find("return false;", mismatch) - mismatch);
    EXPECT_NE(branch.find("form.pass1.focus();"), std::string::npos) << branch;
    // No pass2 in that path means pass1 alone gets focus.
    EXPECT_EQ(branch.find("pass2"), std::string::npos) << branch;
    // Braces balance: a cut or garbled script would not.
    long depth = 0;
    // Counts every brace, including any inside strings or comments, so only overall balance is
    // checked.
    for (char ch : js) depth += ch == '{' ? 1 : ch == '}' ? -1 : 0;
    EXPECT_EQ(depth, 0);
}

}  // namespace

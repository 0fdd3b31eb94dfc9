// Tar header decoding and member extraction: one forward pass over the archive.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"
#include "tools/tools.h"

namespace {

constexpr int kBlock = 512;
constexpr int kDataBuffer = 16384;
constexpr int kPathChars = 256;

void tar_fail(tarBall* tb, const char* text) {
    tb->error_flag = 1;
    copy_string(text, tb->error_string, sizeof(tb->error_string));
}

// The member name as it may appear in a message: control bytes shown as "?",
// so a hostile name can never forge a line of the output.
std::string printable_name(const char* name) {
    std::string out(name);
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return out;
}

void tar_fail_member(tarBall* tb, const char* why, const char* name) {
    char text[1025];
    format_text(text, sizeof(text), "%s: '%s'", why, printable_name(name).c_str());
    tar_fail(tb, text);
}

bool has_control_byte(const char* name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// A name that could reach outside parent_dir: a ".." part (slash and backslash
// both separate) or a drive prefix.
bool name_escapes(const char* name) {
    if (name[0] != '\0' && name[1] == ':') return true;
    const char* part = name;
    for (const char* p = name;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return true;
            if (*p == '\0') break;
            part = p + 1;
        }
    }
    return false;
}

bool is_meta_record(int typeflag) {
    return typeflag == 'L' || typeflag == 'K' || typeflag == 'x' || typeflag == 'g';
}

// Looks through the records of a pax header ("LEN key=value\n") for the keys
// that would give a member a name longer than its header holds. A record that
// cannot be read counts as such a key: the next member is refused rather than
// taken under a name that may be wrong.
struct paxScan {
    enum { LENGTH, KEY, VALUE } state = LENGTH;
    long long record_length = 0;
    long long record_pos = 0;
    bool have_digit = false;
    char key[16] = {};
    int key_length = 0;
    bool key_too_long = false;
    bool names_member = false;

    // A record cut off by the end of the data counts as unreadable.
    void finish() {
        if (state != LENGTH || record_pos != 0) names_member = true;
    }
    void feed(const unsigned char* bytes, long long count) {
        for (long long i = 0; i < count; i++) feed_byte(bytes[i]);
    }
    void feed_byte(unsigned char b) {
        record_pos++;
        switch (state) {
            case LENGTH:
                if (b >= '0' && b <= '9') {
                    have_digit = true;
                    if (record_length < (1LL << 40)) record_length = record_length * 10 + (b - '0');
                } else if (b == ' ' && have_digit) {
                    state = KEY;
                } else if (b == '\0' && !have_digit && record_pos == 1) {
                    // fill after the last record
                    record_pos = 0;
                    return;
                } else {
                    names_member = true;
                    state = VALUE;
                    record_length = -1;  // unreadable: ignore the rest
                }
                break;
            case KEY:
                if (b == '=') {
                    if (!key_too_long && (std::strcmp(key, "path") == 0 || std::strcmp(key, "linkpath") == 0))
                        names_member = true;
                    state = VALUE;
                } else if (key_length < static_cast<int>(sizeof(key)) - 1) {
                    key[key_length++] = static_cast<char>(b);
                } else {
                    key_too_long = true;
                }
                break;
            case VALUE:
                break;
        }
        if (state != LENGTH && record_length > 0 && record_pos >= record_length) {
            if (state != VALUE) names_member = true;
            state = LENGTH;
            record_length = 0;
            record_pos = 0;
            have_digit = false;
            std::memset(key, 0, sizeof(key));
            key_length = 0;
            key_too_long = false;
        }
    }
};

// Moves through a member's data: size bytes filling whole blocks, read in
// pieces of at most 16384 bytes. The used bytes go to the open file, to
// standard output and to the pax scanner, as given. 1 done, 0 failed.
int consume_data(tarBall* tb, long long size, int out_fd, bool to_stdout, paxScan* pax) {
    // On the stack, not thread-local: every thread of the server would carry
    // a thread-local copy from its start, used or not.
    unsigned char data_buffer[kDataBuffer];
    long long taken = 0;
    char text[1025];
    while (taken < size) {
        long long remaining = size - taken;
        long long asked;
        long long used;
        if (remaining > kDataBuffer) {
            asked = kDataBuffer;
            used = kDataBuffer;
        } else {
            asked = (remaining + kBlock - 1) / kBlock * kBlock;
            used = remaining;
        }
        std::size_t got = std::fread(data_buffer, 1, static_cast<std::size_t>(asked), tb->archive_ifp);
        if (static_cast<long long>(got) < asked) {
            // At the file's end no system error stands behind the failure.
            if (std::ferror(tb->archive_ifp))
                format_text(text, sizeof(text), "Incorrect End of File, Aborting with '%s'", std::strerror(errno));
            else
                format_text(text, sizeof(text), "Incorrect End of File, the archive ends inside a member's data.");
            tar_fail(tb, text);
            return 0;
        }
        taken += asked;
        if (out_fd >= 0) {
            if (write_all(out_fd, data_buffer, static_cast<std::size_t>(used)) != 0) {
                format_text(text, sizeof(text), "Write failed, Aborting with '%s'", std::strerror(errno));
                tar_fail(tb, text);
                return 0;
            }
        }
        if (to_stdout) std::fwrite(data_buffer, 1, static_cast<std::size_t>(used), stdout);
        if (pax) pax->feed(data_buffer, used);
    }
    return 1;
}

// parent_dir and the member name; false when that would be cut.
bool joined_path(const tarBall* tb, const char* name, char* out, int capacity) {
    return join_path(tb->parent_dir, name, out, capacity) && std::strlen(out) <= static_cast<std::size_t>(kPathChars);
}

// Opens the folder that holds the member's last part, walking the member's own
// folders from parent_dir down without following a symbolic link on the way.
// Returns the folder's descriptor (or -1 with errno set) and the last part.
int open_member_folder(const tarBall* tb, const char* name, std::string* last) {
    fdOwner folder(open_folder(tb->parent_dir));
    if (folder.get() < 0) return -1;
    std::string part;
    last->clear();
    for (const char* p = name;; p++) {
        if (*p != '/' && *p != '\0') {
            part.push_back(*p);
            continue;
        }
        if (!part.empty() && part != ".") {
            if (!last->empty()) {
                folder.reset(open_folder_at(folder.get(), last->c_str()));
                if (folder.get() < 0) return -1;
            }
            *last = part;
        }
        part.clear();
        if (*p == '\0') break;
    }
    return folder.release();
}

}  // namespace

int is_octal_digit(int c) { return c >= '0' && c <= '7' ? 1 : 0; }

long long tar_octal(const unsigned char* field, int width) {
    unsigned long long value = 0;
    for (int i = 0; i < width; i++)
        if (is_octal_digit(field[i])) value = value * 8 + static_cast<unsigned>(field[i] - '0');
    return static_cast<long long>(value);
}

int tar_read_header(const unsigned char* block, tarHeader* header, tarBall* /*tb*/) {
    std::memset(header, 0, sizeof(*header));
    char raw[101];
    std::memcpy(raw, block, 100);
    raw[100] = '\0';
    const char* name = raw;
    while (*name == '/' || *name == '\\') name++;
    copy_string(name, header->name, sizeof(header->name));

    header->typeflag = static_cast<signed char>(block[156]);
    std::memcpy(header->linkname, block + 157, 100);
    header->linkname[100] = '\0';

    header->mode = static_cast<int>(tar_octal(block + 100, 8));
    header->uid = static_cast<int>(tar_octal(block + 108, 8));
    header->gid = static_cast<int>(tar_octal(block + 116, 8));
    header->size = tar_octal(block + 124, 12);
    header->mtime = tar_octal(block + 136, 12);
    header->devmajor = static_cast<int>(tar_octal(block + 329, 8));
    header->devminor = static_cast<int>(tar_octal(block + 337, 8));

    long long stored = tar_octal(block + 148, 8);
    long long computed = 0;
    for (int i = 0; i < kBlock; i++) computed += (i >= 148 && i < 156) ? ' ' : block[i];
    return stored == computed ? 1 : 0;
}

int mkpath(const char* member_name, int /*mode*/, tarBall* tb) {
    char path[kPathChars + 1];
    if (!joined_path(tb, member_name, path, sizeof(path))) {
        tar_fail_member(tb, "Member path is too long, refused", member_name);
        return 0;
    }
    // Only the levels of parent_dir are made here (the root never); a member's
    // own folders come from the archive's folder members.
    std::size_t joint = std::strlen(tb->parent_dir);
    int seen = 0;
    for (std::size_t i = 0; i <= joint && path[i]; i++) {
        if (path[i] != '/') continue;
        if (++seen < 2) continue;
        if (tb->extract_flag != 1) continue;
        std::string prefix(path, i + 1);
        if (make_folder(prefix.c_str()) != 0 && errno != EEXIST) {
            char reason[256];
            copy_string(std::strerror(errno), reason, sizeof(reason));
            char text[1025];
            format_text(text, sizeof(text), "mkpath: '%s': %s\n", prefix.c_str(), reason);
            tar_fail(tb, text);
            return 0;
        }
    }
    return 1;
}

int tar_make_dir(tarHeader* header, tarBall* tb) {
    if (tb->extract_flag == 0) return 1;
    if (!mkpath(header->name, header->mode, tb)) return 0;
    std::string last;
    const fdOwner folder(open_member_folder(tb, header->name, &last));
    // An existing folder is no error; one that cannot be made shows when a
    // file inside it cannot be created.
    if (folder.get() >= 0 && !last.empty()) (void)make_folder_at(folder.get(), last.c_str());
    return 1;
}

int tar_extract_file(tarHeader* header, tarBall* tb) {
    const char* slash = std::strrchr(header->name, '/');
    char component[128];
    copy_string(slash ? slash + 1 : header->name, component, sizeof(component));
    bool selected = tb->only_do_file[0] == '\0' || std::strcmp(tb->only_do_file, component) == 0;

    fdOwner out;
    bool special = false;
    if (selected && tb->extract_flag == 1) {
        if (!mkpath(header->name, header->mode, tb)) return 0;
        std::string last;
        const fdOwner folder(open_member_folder(tb, header->name, &last));
        if (folder.get() >= 0) {
            if (last.empty()) {
                errno = EISDIR;
            } else {
                out.reset(open_output_file_at(folder.get(), last.c_str(), &special));
            }
        }
        if (special) {
            tar_fail_member(tb, "Member path is not a regular file, refused", header->name);
            return 0;
        }
        if (out.get() < 0) {
            char text[1025];
            format_text(text, sizeof(text), "Cannot create output file: %s, (%s)\n", header->name,
                        std::strerror(errno));
            tar_fail(tb, text);
            return 0;
        }
    }
    return consume_data(tb, header->size, out.get(), selected && tb->stdout_flag == 1, nullptr);
}

namespace {

// The next header block into block: true, or false at the archive's end or
// after a failed read (reported).
bool read_header_block(tarBall* tb, unsigned char* block) {
    if (std::fread(block, 1, kBlock, tb->archive_ifp) == static_cast<std::size_t>(kBlock)) return true;
    // The file's end ends the archive; a failed read is no end.
    if (!std::ferror(tb->archive_ifp)) return false;
    char text[1025];
    format_text(text, sizeof(text), "Cannot read the archive file: %s", std::strerror(errno));
    tar_fail(tb, text);
    return false;
}

// True when the member is refused as its header stands (reported).
bool member_refused(tarBall* tb, const tarHeader& header, const unsigned char* block, bool long_name_pending) {
    if (has_control_byte(header.name)) {
        tar_fail_member(tb, "Member name holds a control character, refused", header.name);
        return true;
    }
    // Only a member written under a cut name goes wrong: a listing shows
    // the name part its header holds.
    if (tb->extract_flag == 1 && !is_meta_record(header.typeflag)) {
        // A POSIX ustar header keeps the front of a long name in its prefix
        // field; GNU headers use those bytes for other things.
        bool split_name = std::memcmp(block + 257, "ustar", 6) == 0 && block[345] != '\0';
        if (long_name_pending || split_name) {
            tar_fail_member(tb, "Member name is longer than its header holds, refused", header.name);
            return true;
        }
    }
    return false;
}

// Lists the member and writes it out (a file or a folder), or passes over a
// record of another type, noting one that renames the next member. False
// once the extraction must stop.
bool take_member(tarBall* tb, tarHeader& header, bool* long_name_pending) {
    char size_text[64];
    if (header.size <= 1024)
        format_text(size_text, sizeof(size_text), "%lld", header.size);
    else
        format_text(size_text, sizeof(size_text), "%lldk", header.size / 1024);

    std::size_t length = std::strlen(header.name);
    bool trailing_slash = length > 0 && header.name[length - 1] == '/';
    bool plain = header.typeflag == '\0' || header.typeflag == '0';
    if (plain && !trailing_slash) {
        if (tb->extract_flag == 1 && name_escapes(header.name)) {
            tar_fail_member(tb, "Member name leads outside the target folder, refused", header.name);
            return false;
        }
        if (tb->only_do_file[0] == '\0') std::printf("f %s (%s)\n", header.name, size_text);
        return tar_extract_file(&header, tb);
    }
    if (header.typeflag == '5' || plain) {
        if (tb->extract_flag == 1 && name_escapes(header.name)) {
            tar_fail_member(tb, "Member name leads outside the target folder, refused", header.name);
            return false;
        }
        if (tb->only_do_file[0] == '\0') std::printf("d %s\n", header.name);
        return tar_make_dir(&header, tb);
    }
    std::printf("? %s\nUnsupported file type: %i\n", header.name, header.typeflag);
    paxScan pax;
    bool is_pax = header.typeflag == 'x' || header.typeflag == 'g';
    if (!consume_data(tb, header.size, -1, false, is_pax ? &pax : nullptr)) return false;
    pax.finish();
    if (header.typeflag == 'L' || header.typeflag == 'K') *long_name_pending = true;
    if (is_pax && pax.names_member) *long_name_pending = true;
    return true;
}

}  // namespace

int tarball_extract(tarBall* tb) {
    unsigned char block[kBlock];
    tarHeader header;
    // Set by a GNU long-name record or a pax record that renames the next member.
    bool long_name_pending = false;
    for (;;) {
        if (!read_header_block(tb, block)) return 0;
        int valid = tar_read_header(block, &header, tb);
        if (block[0] == '\0') return 0;
        if (!valid) {
            tar_fail(tb, "Invalid Header, aborting extraction.");
            return -1;
        }
        if (member_refused(tb, header, block, long_name_pending)) return 0;
        if (!is_meta_record(header.typeflag)) long_name_pending = false;
        if (block[124] & 0x80) {
            tar_fail_member(tb, "Member size in base-256 form is not supported, refused", header.name);
            return 0;
        }
        if (!take_member(tb, header, &long_name_pending)) return 0;
    }
}

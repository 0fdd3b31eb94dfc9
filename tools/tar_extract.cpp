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
// The system's bound on a path, its NUL included: the joined path's only bound.
constexpr int kJoinedPathBytes = 4096;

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

// Records that say something about the next member (or all of them), not
// members of their own: pax headers ("x", "X" as GNU tar reads it, "g"), GNU
// long names ("L", "K").
bool is_meta_record(int typeflag) {
    return typeflag == 'L' || typeflag == 'K' || typeflag == 'x' || typeflag == 'X' || typeflag == 'g';
}

// Extended headers are small: a few records of names and numbers.
constexpr long long kMaxExtendedHeader = 1 << 20;

// Moves through a member's data: size bytes filling whole blocks, read in
// pieces of at most 16384 bytes. The used bytes go to the open file, to
// standard output and to the collected text, as given. 1 done, 0 failed.
int consume_data(tarBall* tb, long long size, int out_fd, bool to_stdout, std::string* collected) {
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
        if (collected) collected->append(reinterpret_cast<const char*>(data_buffer), static_cast<std::size_t>(used));
    }
    return 1;
}

// parent_dir and the member name; false when that would be cut.
bool joined_path(const tarBall* tb, const char* name, char* out, int capacity) {
    return join_path(tb->parent_dir, name, out, capacity) != 0;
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

// As GNU tar reads a number: blanks before it, then octal digits up to the
// first other byte (a NUL or a blank ends it; nothing after that counts).
long long tar_octal(const unsigned char* field, int width) {
    unsigned long long value = 0;
    int i = 0;
    while (i < width && field[i] == ' ') i++;
    for (; i < width && is_octal_digit(field[i]); i++) value = value * 8 + static_cast<unsigned>(field[i] - '0');
    return static_cast<long long>(value);
}

bool tar_number(const unsigned char* field, int width, long long* value) {
    *value = 0;
    int i = field[0] == '\0' ? 1 : 0;  // an old writer's NUL after an overflowing field
    while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) i++;
    if (i == width) return false;
    unsigned long long number = 0;
    for (; i < width && is_octal_digit(field[i]); i++) number = number * 8 + static_cast<unsigned>(field[i] - '0');
    if (i < width && field[i] != '\0' && !(field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) return false;
    *value = static_cast<long long>(number);
    return true;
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
    header->size_readable = tar_number(block + 124, 12, &header->size) ? 1 : 0;
    header->mtime = tar_octal(block + 136, 12);
    header->devmajor = static_cast<int>(tar_octal(block + 329, 8));
    header->devminor = static_cast<int>(tar_octal(block + 337, 8));

    long long stored = tar_octal(block + 148, 8);
    long long computed = 0;
    for (int i = 0; i < kBlock; i++) computed += (i >= 148 && i < 156) ? ' ' : block[i];
    return stored == computed ? 1 : 0;
}

int mkpath(const char* member_name, int /*mode*/, tarBall* tb) {
    char path[kJoinedPathBytes];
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
// after a failed read or a cut block (reported).
bool read_header_block(tarBall* tb, unsigned char* block) {
    const std::size_t got = std::fread(block, 1, kBlock, tb->archive_ifp);
    if (got == static_cast<std::size_t>(kBlock)) return true;
    char text[1025];
    if (std::ferror(tb->archive_ifp)) {
        format_text(text, sizeof(text), "Cannot read the archive file: %s", std::strerror(errno));
        tar_fail(tb, text);
    } else if (got > 0) {
        // The file's end ends the archive; a piece of a header does not.
        tar_fail(tb, "Incorrect End of File, the archive ends inside a header.");
    }
    return false;
}

bool is_zero_block(const unsigned char* block) {
    for (int i = 0; i < kBlock; i++)
        if (block[i] != 0) return false;
    return true;
}

// What the records before a member say about it. A pax path wins over a
// GNU long name, whichever came first, as GNU tar reads them.
struct pendingMember {
    bool has_path = false;
    std::string path;
    bool has_long_name = false;
    std::string long_name;
    bool has_size = false;
    long long size = 0;
};

// Keys whose header fields the reader passes over as well (times, owners,
// a link's target): a record of them changes nothing that is written.
bool harmless_key(const std::string& key) {
    static const char* const keys[] = {"atime", "ctime", "mtime",   "uid",        "gid",     "uname",
                                       "gname", "comment", "charset", "hdrcharset", "linkpath"};
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

void refuse_record(tarBall* tb, const char* why, const std::string& key) {
    char text[1025];
    format_text(text, sizeof(text), "%s, refused: '%s'", why, printable_name(key.c_str()).c_str());
    tar_fail(tb, text);
}

// The records of a pax header ("LEN key=value\n" each): "path" and "size"
// go to the next member, the harmless keys change nothing, anything else is
// refused rather than passed over. A global header may only hold harmless
// keys. False after a refusal (reported).
bool take_pax_records(tarBall* tb, const std::string& data, bool global, pendingMember* next) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (data.find_first_not_of('\0', pos) == std::string::npos) break;  // fill after the last record
        std::size_t length = 0;
        std::size_t p = pos;
        for (; p < data.size() && data[p] >= '0' && data[p] <= '9' && length < data.size(); p++)
            length = length * 10 + static_cast<std::size_t>(data[p] - '0');
        const std::size_t end = pos + length;
        if (p == pos || p >= data.size() || data[p] != ' ' || length > data.size() - pos || end <= p + 1 ||
            data[end - 1] != '\n') {
            tar_fail(tb, "Invalid extended header record, aborting extraction.");
            return false;
        }
        const std::string record = data.substr(p + 1, end - 1 - (p + 1));
        const std::size_t equals = record.find('=');
        if (equals == std::string::npos || equals == 0) {
            tar_fail(tb, "Invalid extended header record, aborting extraction.");
            return false;
        }
        const std::string key = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        pos = end;
        if (harmless_key(key)) continue;
        if (global || (key != "path" && key != "size")) {
            refuse_record(tb, "Extended header record is not supported", key);
            return false;
        }
        if (key == "path") {
            if (value.find('\0') != std::string::npos) {
                refuse_record(tb, "Extended header path holds a NUL", key);
                return false;
            }
            next->has_path = !value.empty();
            next->path = value;
            continue;
        }
        long long size = 0;
        bool digits = !value.empty() && value.size() <= 18;
        for (char c : value) {
            if (c < '0' || c > '9') digits = false;
            else size = size * 10 + (c - '0');
        }
        if (!digits) {
            refuse_record(tb, "Extended header size is not a number", value);
            return false;
        }
        next->has_size = true;
        next->size = size;
    }
    return true;
}

// Reads a record that is no member and keeps what it says for the next
// one. False once the extraction must stop (reported).
bool take_meta_record(tarBall* tb, const tarHeader& header, pendingMember* next) {
    if (header.size > kMaxExtendedHeader) {
        refuse_record(tb, "Extended header is larger than 1 MiB", header.name);
        return false;
    }
    std::string data;
    if (!consume_data(tb, header.size, -1, false, &data)) return false;
    switch (header.typeflag) {
        case 'L': {
            const std::string name = data.substr(0, data.find('\0'));
            next->has_long_name = !name.empty();
            next->long_name = name;
            return true;
        }
        case 'K':  // a link's long target: links are passed over
            return true;
        default:
            return take_pax_records(tb, data, header.typeflag == 'g', next);
    }
}

// The member's whole name: a long name from the records before it, else a
// POSIX ustar header's prefix and name (GNU headers use those bytes for
// other things). False when it does not fit (reported).
bool apply_long_name(tarBall* tb, tarHeader& header, const unsigned char* block, const pendingMember& next) {
    std::string name;
    if (next.has_path) {
        name = next.path;
    } else if (next.has_long_name) {
        name = next.long_name;
    } else if (std::memcmp(block + 257, "ustar", 6) == 0 && block[345] != '\0') {
        char prefix[156];
        std::memcpy(prefix, block + 345, 155);
        prefix[155] = '\0';
        name = std::string(prefix) + "/" + header.name;
    } else {
        return true;
    }
    const std::size_t skip = name.find_first_not_of("/\\");
    name.erase(0, skip == std::string::npos ? name.size() : skip);
    if (name.size() > static_cast<std::size_t>(kPathChars)) {
        tar_fail_member(tb, "Member name is longer than 256 characters, refused", name.substr(0, kPathChars).c_str());
        return false;
    }
    copy_string(name.c_str(), header.name, sizeof(header.name));
    return true;
}

// Links, devices, FIFOs, folders and GNU tar's own member types: anything
// else is a regular file.
bool is_regular_type(int typeflag) {
    return typeflag == '\0' || std::strchr("123456DMNSV", typeflag) == nullptr;
}

// Lists the member and writes it out (a file or a folder), or passes over a
// member of another type. False once the extraction must stop.
bool take_member(tarBall* tb, tarHeader& header) {
    if (has_control_byte(header.name)) {
        tar_fail_member(tb, "Member name holds a control character, refused", header.name);
        return false;
    }
    char size_text[64];
    if (header.size <= 1024)
        format_text(size_text, sizeof(size_text), "%lld", header.size);
    else
        format_text(size_text, sizeof(size_text), "%lldk", header.size / 1024);

    std::size_t length = std::strlen(header.name);
    bool trailing_slash = length > 0 && header.name[length - 1] == '/';
    // Type 7 (contiguous) and every type letter that names nothing known are
    // regular files, as POSIX asks and GNU tar extracts them.
    bool plain = is_regular_type(header.typeflag);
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
    // A hard link's size field counts nothing in the archive: GNU tar writes
    // no data after it, whatever the field says.
    const long long data_size = header.typeflag == '1' ? 0 : header.size;
    return consume_data(tb, data_size, -1, false, nullptr) != 0;
}

}  // namespace

int tarball_extract(tarBall* tb) {
    unsigned char block[kBlock];
    tarHeader header;
    pendingMember next;
    for (;;) {
        if (!read_header_block(tb, block)) return tb->error_flag ? -1 : 0;
        // Only a block of zeros ends the archive; any other block that is no
        // header is a damaged archive, whose later members would be lost.
        if (is_zero_block(block)) return 0;
        if (!tar_read_header(block, &header, tb)) {
            tar_fail(tb, "Invalid Header, aborting extraction.");
            return -1;
        }
        const bool meta = is_meta_record(header.typeflag);
        if (block[124] & 0x80) {
            if (meta || !next.has_size) {
                tar_fail_member(tb, "Member size in base-256 form is not supported, refused", header.name);
                return -1;
            }
        } else if (!header.size_readable) {
            tar_fail_member(tb, "Member size is not an octal number, refused", header.name);
            return -1;
        }
        if (!meta && next.has_size) header.size = next.size;
        if (meta) {
            if (!take_meta_record(tb, header, &next)) return -1;
            continue;
        }
        if (header.typeflag == 'S') {
            // Its data is a map of holes and pieces: written as read it
            // would be another file.
            tar_fail_member(tb, "Sparse member is not supported, refused", header.name);
            return -1;
        }
        if (!apply_long_name(tb, header, block, next)) return -1;
        if (header.name[0] == '\0') {
            tar_fail(tb, "Member without a name, refused.");
            return -1;
        }
        next = pendingMember{};
        if (!take_member(tb, header)) return 0;
    }
}

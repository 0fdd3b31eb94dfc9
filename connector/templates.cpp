// Command templates: optional sections, tags, the command and its command line.
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"

namespace {

const char* value_or_empty(const char* v) { return v ? v : ""; }

constexpr int kParameterTags = 16;

// The parameter tags in their table order. Substitution takes the short
// forms of the paths and the package tags only with a package (a null value
// leaves its tag as written); the section test takes the paths themselves and
// every value as given, and [PACKAGE_FOLDER] is no section tag.
void parameter_tags(tagValue (&tags)[kParameterTags], const dbParams* p, const char* package,
                    const char* dm_username, const char* dm_password, const char* dm_acct_name,
                    const char* dm_acct_pass, const char* cmdline, const char* folder, bool substituting) {
    const bool with_package = package != nullptr || !substituting;
    auto given = [with_package](const char* value) { return with_package ? value_or_empty(value) : nullptr; };
    const tagValue table[kParameterTags] = {
        {"[DBBINARY]", p ? (substituting ? p->dbBinaryShort : p->dbBinary) : ""},
        {"[DBWORKINGDIR]", p ? p->dbWorkingDir : ""},
        {"[DBACCTPATH]", p ? (substituting ? p->dbAcctPathShort : p->dbAcctPath) : ""},
        {"[DBUSERNAME]", p ? p->dbUsername : ""},
        {"[DBACCOUNT]", p ? p->dbAccount : ""},
        {"[DBPASSWORD]", p ? p->dbPassword : ""},
        {"[DBVME]", p ? p->dbVME : ""},
        {"[DBAPPNAME]", p ? p->dbAppName : ""},
        {"[DBHOSTNAME]", p ? p->dbHostName : ""},
        {"[DM_USERNAME]", given(dm_username)},
        {"[DM_PASSWORD]", given(dm_password)},
        {"[DM_ACCT_NAME]", given(dm_acct_name)},
        {"[DM_ACCT_PASS]", given(dm_acct_pass)},
        {"[DB_PACKAGE]", given(package)},
        {"[PACKAGE_FOLDER]", substituting && package ? folder : nullptr},
        {"[DBCMDLINE]", value_or_empty(cmdline)},
    };
    for (int i = 0; i < kParameterTags; ++i) tags[i] = table[i];
}

// Value that decides whether an optional section stays (null: not a section tag).
const char* section_tag_value(const char* tag, const dbParams* p, const char* package,
                              const char* dm_username, const char* dm_password,
                              const char* dm_acct_name, const char* dm_acct_pass,
                              const char* cmdline) {
    tagValue tags[kParameterTags];
    parameter_tags(tags, p, package, dm_username, dm_password, dm_acct_name, dm_acct_pass, cmdline, nullptr, false);
    for (const tagValue& t : tags)
        if (equals_nocase(tag, t.tag)) return t.value;
    return nullptr;
}

// The short path form: this system has none, so an existing path stands for itself
// and a missing one is used unchanged as well.
void fill_short_form(const char* source, char* cache) {
    if (cache[0] == '\0' && source[0] != '\0') copy_string(source, cache, 1024);
}

}  // namespace

int resolve_optional_sections(char* text, int capacity, const dbParams* params,
                              const char* package, const char* dm_username,
                              const char* dm_password, const char* dm_acct_name,
                              const char* dm_acct_pass, const char* cmdline) {
    if (text == nullptr || capacity <= 0) return 0;
    // A text already cut at its buffer's end is no template to resolve.
    if (strnlen(text, static_cast<std::size_t>(capacity)) >= static_cast<std::size_t>(capacity)) return 0;
    int passes = count_char(text, '{');
    for (int pass = 0; pass < passes; ++pass) {
        const char* open = std::strchr(text, '{');
        const char* close = std::strchr(text, '}');
        if (open == nullptr || close == nullptr || close < open) return 1;
        // The section whole, however long: a cut copy would match only its
        // head and leave its tail in the command.
        const std::string section(open, static_cast<std::size_t>(close - open) + 1);

        bool keep = false;
        const std::size_t lb = section.find('[');
        const std::size_t rb = section.find(']');
        if (lb != std::string::npos && rb != std::string::npos && rb > lb) {
            const std::string tag = section.substr(lb, rb - lb + 1);
            const char* v = section_tag_value(tag.c_str(), params, package, dm_username, dm_password,
                                              dm_acct_name, dm_acct_pass, cmdline);
            keep = v != nullptr && v[0] != '\0';
        }
        const std::string inner = keep ? section.substr(1, section.size() - 2) : std::string();
        if (replace_str(text, section.c_str(), inner.c_str(), capacity) != 0) return 0;
    }
    return 1;
}

int substitute_db_tags(char* text, int capacity, dbParams* p, const char* package,
                       const char* dm_username, const char* dm_password,
                       const char* dm_acct_name, const char* dm_acct_pass, const char* cmdline) {
    if (p != nullptr) {
        fill_short_form(p->dbBinary, p->dbBinaryShort);
        fill_short_form(p->dbAcctPath, p->dbAcctPathShort);
    }
    if (text == nullptr || capacity <= 0) return 0;
    char folder[1024] = "";
    if (package != nullptr) {
        copy_string(package, folder, sizeof folder);
        replace_char(folder, '\\', '/');
    }
    // In table order, each tag over the text as the earlier ones left it, so a
    // setting may name an earlier one's tag ([DBWORKINGDIR] = [DBACCTPATH]).
    // The command line, the only client text, comes last: nothing searches it.
    tagValue tags[kParameterTags];
    parameter_tags(tags, p, package, dm_username, dm_password, dm_acct_name, dm_acct_pass, cmdline, folder, true);
    // A tag that does not fit stays as written: the caller must not use the text.
    int fits = 1;
    for (const tagValue& tag : tags)
        if (tag.value != nullptr && replace_str(text, tag.tag, tag.value, capacity) != 0) fits = 0;
    return fits;
}

int refuse_unfit_setting(httpRequest* req, const char* key, int capacity) {
    format_text(req->message, sizeof req->message,
                "mod_kxconnector Handler \"%s\": %s does not fit in %d bytes once its tags are filled.",
                req->handler_name, key, capacity);
    write_log(req->message);
    return -1;
}

int build_db_command(char* out, int capacity, dbParams* params, const char* cmdline) {
    if (out == nullptr || capacity <= 0 || params == nullptr || params->dbCommand[0] == '\0') return 0;
    std::memset(out, 0, static_cast<std::size_t>(capacity));
    // A template cut at the buffer's end would run as another command.
    if (std::strlen(params->dbCommand) >= static_cast<std::size_t>(capacity)) return 0;
    copy_string(params->dbCommand, out, capacity);
    if (!resolve_optional_sections(out, capacity, params, nullptr, nullptr, nullptr, nullptr, nullptr, cmdline))
        return 0;
    return substitute_db_tags(out, capacity, params, nullptr, nullptr, nullptr, nullptr, nullptr,
                              cmdline);
}

void build_db_cmdline(const dbParams* params, char* out, int capacity, const char* seq,
                      const char* count, int chunk_flag, const httpRequest* req) {
    if (out == nullptr || capacity <= 0 || params == nullptr || req == nullptr) return;
    debug_logf("Creating command line for %s", params->dbType);

    char program[96];
    if (equals_nocase(req->handler_name, request_config(req).default_handler))
        copy_string(req->resource_name, program, sizeof program);
    else
        format_text(program, sizeof program, "%s/%s", req->handler_name, req->resource_name);

    const char* query = req->query_string();
    std::string chunk;
    if (query == nullptr) {
        chunk.clear();
    } else if (chunk_flag) {
        long long n = seq ? std::atoll(seq) : 1;
        const long long size = db_piece_bytes(params);
        long long from = (n - 1) * size;
        long long length = n >= 1 ? static_cast<long long>(
            strnlen(query, static_cast<std::size_t>(from + size))) : 0;
        if (n >= 1 && from < length) {
            long long take = length - from < size ? length - from : size;
            if (take > kMaxMaxRequest) take = kMaxMaxRequest;
            chunk.assign(query + from, static_cast<std::size_t>(take));
        }
    } else {
        chunk = "%%";
    }
    // One pass: the resource name and the variables reach the program as
    // they came, whatever tags they spell.
    const tagValue tags[] = {
        {"[UNIQUEID]", req->unique_id},
        {"[DBPROGRAM]", program},
        {"[START.PGM]", "WSK.INIT"},
        {"[SEQ]", value_or_empty(seq)},
        {"[CNT]", value_or_empty(count)},
        {"[VAR.STRING]", chunk.c_str()},
    };
    copy_string("[START.PGM] [DBPROGRAM] [UNIQUEID]-[SEQ]-[CNT] [VAR.STRING]", out, capacity);
    fill_tags(out, capacity, tags, static_cast<int>(sizeof tags / sizeof tags[0]));
}

int is_safe_program_name(const char* name) {
    if (name == nullptr) return 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(name); *s; ++s)
        if (*s <= 0x20 || *s == 0x7f || *s == '"') return 0;
    return 1;
}

// mod_static: files below a handler's document folder.
//
// The part of the path behind the handler name is mapped segment by segment
// onto the folder; a segment that begins with a dot or holds a backslash, or
// an intermediate one that is no folder, is refused before anything is
// opened, so no request names a file outside the document folder by its
// path; a symbolic link inside the folder is followed wherever it points.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "content/content.h"
#include "content/file_cache.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"

namespace {

constexpr std::size_t kPathCapacity = 1024;
constexpr int kExtensionCapacity = 16;
// DefaultMime follows the rule of the media types: whole up to their bound
// (a longer value is refused at load).
constexpr int kMimeCapacity = static_cast<int>(kMaxMediaType) + 1;

// Appends "/" and the first length bytes of text; false, path unchanged,
// when the result would be cut.
bool append_segment(char* path, const char* text, std::size_t length) {
    std::size_t used = std::strlen(path);
    if (used + 1 + length > kPathCapacity - 1) return false;
    path[used] = '/';
    std::memcpy(path + used + 1, text, length);
    path[used + 1 + length] = '\0';
    return true;
}

// The record of a handler's settings (staticSettings) as the snapshot holds it.
std::shared_ptr<const staticSettings> settings_of(const Config& cfg, const char* handler) {
    if (const void* record = handler_settings(cfg, handler, parse_static_settings)) {
        // The request's snapshot holds the record for as long as the request runs.
        return std::shared_ptr<const staticSettings>(std::shared_ptr<const void>(),
                                                     static_cast<const staticSettings*>(record));
    }
    return std::static_pointer_cast<const staticSettings>(parse_static_settings(cfg, handler, nullptr));
}

void log_folder_failure(const char* folder) {
    write_logf("mod_static Directory: %s does not exist or is not readable.", folder);
}

// Resolves the handler's Directory setting into folder. Returns 1, or 0 after
// logging the failure (the dispatcher then answers 500). Whether the folder
// exists is the caller's check.
int resolve_folder(const Config& cfg, const char* handler, char* folder) {
    const std::shared_ptr<const staticSettings> settings = settings_of(cfg, handler);
    if (!settings->has_directory) {
        write_log("mod_static \"Directory\" element is missing in module configuration.");
        return 0;
    }
    const char* directory = settings->directory.c_str();
    bool fits = true;
    if (directory[0] == '/') {
        copy_string(directory, folder, kPathCapacity);
    } else {
        char docroot[kPathCapacity];
        fits = join_path(installation_paths().folder, "docroot/", docroot, sizeof docroot) &&
               join_path(docroot, directory, folder, kPathCapacity);
    }
    // A folder name that had to be cut would name some other folder.
    if (!fits) {
        log_folder_failure(folder);
        return 0;
    }
    return 1;
}

// The missing-resource answer against the configuration the request runs on.
int redirect_missing(const Config& cfg, int sock, httpRequest* req, httpResponse* resp) {
    const std::shared_ptr<const staticSettings> settings = settings_of(cfg, req->handler_name);
    const char* target = settings->redirect_404.c_str();
    if (!target[0]) {
        resp->status = 404;
        return 0;
    }
    debug_logf("404 Redirect per configuration file to:");
    debug_logf("%s", target);
    resp->status = 307;
    copy_string(target, resp->location, sizeof resp->location);
    // This redirect has always announced its close in lower case.
    resp->report(FACT_CLOSE_ASKED);
    resp->close_word = "close";
    debug_logf("Sending the HTTP response String.");
    prepare_status_line(sock, req, resp);
    debug_logf("Sending the HTTP response headers.");
    send_response_headers(sock, req, resp, 0);
    return 1;
}

// What every step of one request reads: its configuration, its answer and
// the handler's settings.
struct staticRequest {
    const Config& cfg;
    int sock;
    httpRequest* req;
    httpResponse* resp;
    bool tracing;
    char folder[kPathCapacity];
    char default_mime[kMimeCapacity];
};

// The file a request names, found and checked: what the send step needs.
struct staticFile {
    char path[kPathCapacity] = {};
    fdOwner file;                              // closed while the body comes from memory
    std::shared_ptr<const std::string> body;   // a small file served before, unchanged
    fileInfo info;
    bool have_info = false;
    bool below_folder = false;                 // the request named something below the folder
};

// resolve_static_file's result when the file is ready to send; any other
// value is the module's own result.
constexpr int kFileFound = -1;

// Whether the folder is a directory is asked only when something is
// refused: a file found below it proves it, and spares a stat a request.
bool folder_fault(const char* folder) {
    if (is_directory(folder)) return false;
    log_folder_failure(folder);
    return true;
}

// Every refusal first makes sure the folder itself is not at fault: a folder
// that is no directory is a configuration failure (status 200, made 500 by
// the dispatcher), whatever the request asked for. Else the reason (format
// takes the one text what) and the missing-resource answer.
int refuse(const staticRequest& s, int status, const char* format, const char* what) {
    if (folder_fault(s.folder)) return 0;
    if (status != 0) s.resp->status = status;
    // Answered 404 (or redirected): the client's miss, kept off the quiet terminal.
    write_logf_routine(format, what);
    return redirect_missing(s.cfg, s.sock, s.req, s.resp);
}

// The handler's Directory and DefaultMime. False after logging the failure.
bool read_static_settings(staticRequest* s) {
    if (!resolve_folder(s->cfg, s->req->handler_name, s->folder)) return false;
    const std::shared_ptr<const staticSettings> settings = settings_of(s->cfg, s->req->handler_name);
    // The loader keeps no DefaultMime longer than a media type's bound, which the field holds.
    copy_string(settings->default_mime.c_str(), s->default_mime, sizeof s->default_mime);
    if (!settings->has_default_mime) {
        // A missing folder is the first fault to report.
        if (!folder_fault(s->folder))
            write_log("mod_static \"DefaultMime\" element is missing in module configuration.");
        return false;
    }
    return true;
}

// Maps the request's path onto the folder into f->path, segment by segment.
// kFileFound, or the module's result after a refusal.
int map_request_path(const staticRequest& s, staticFile* f) {
    char* path = f->path;
    copy_string(s.folder, path, kPathCapacity);
    std::size_t folder_length = std::strlen(path);
    if (folder_length > 1 && path[folder_length - 1] == '/') path[folder_length - 1] = '\0';

    // Fields 1 and 2 of path_info are the text before the first "/" and the
    // handler name; every later field is a segment below the folder.
    const char* path_info = s.req->path_info;
    const char* first_slash = std::strchr(path_info, '/');
    const char* second_slash = first_slash ? std::strchr(first_slash + 1, '/') : nullptr;
    f->below_folder = second_slash != nullptr;
    if (!f->below_folder) return kFileFound;
    const char* segment = second_slash + 1;
    for (;;) {
        const char* end = std::strchr(segment, '/');
        std::size_t length = end ? static_cast<std::size_t>(end - segment) : std::strlen(segment);
        if (!append_segment(path, segment, length))
            return refuse(s, 0, "mod_static path too long (unsupported): %s", path_info);
        if (length > 0 && segment[0] == '.')
            return refuse(s, 0, "mod_static \"%s\" begins with a dot (unsupported)", path);
        if (std::memchr(segment, '\\', length))
            return refuse(s, 0, "mod_static \"%s\" holds a backslash (unsupported)", path);
        if (!end) return kFileFound;
        if (!is_directory(path))
            return refuse(s, 0, "mod_static \"%s\" is not a file or directory (unsupported)", path);
        segment = end + 1;
    }
}

// Opens f->path, or takes its body from memory; a path that names a folder
// gives way to the handler's DefaultResource. Neither open nor body: not found.
void open_static_file(const staticRequest& s, staticFile* f) {
    // Non-blocking so that a FIFO cannot hold the thread in open. The status
    // read here also tells whether the path names a folder, whose
    // DefaultResource then takes its place.
    // A small file served before comes from memory while a stat shows it
    // unchanged: no open, fstat, sendfile and close.
    if (f->below_folder && !s.tracing && file_info(f->path, &f->info) == 0)
        f->body = cached_file_body(f->path, f->info);
    f->file.reset(f->body ? -1 : open_for_reading(f->path, true));
    f->have_info = f->body != nullptr || (f->file.get() >= 0 && descriptor_info(f->file.get(), &f->info) == 0);
    bool names_folder = !f->body && (f->file.get() >= 0 ? f->have_info && f->info.kind == PATH_FOLDER
                                                        : is_directory(f->path) != 0);
    if (!names_folder) return;
    const std::shared_ptr<const staticSettings> settings = settings_of(s.cfg, s.req->handler_name);
    const std::string& default_resource = settings->default_resource;
    if (!default_resource.empty() &&
        append_segment(f->path, default_resource.c_str(), default_resource.size())) {
        f->file.reset(open_for_reading(f->path, true));
        f->have_info = f->file.get() >= 0 && descriptor_info(f->file.get(), &f->info) == 0;
    }
}

// The content type by the path's extension, else the handler's DefaultMime.
void set_content_type(const staticRequest& s, const char* path) {
    httpResponse* resp = s.resp;
    char extension[kExtensionCapacity] = {};
    const char* dot = std::strrchr(path, '.');
    copy_string(dot ? dot + 1 : path, extension, sizeof extension);
    resp->content_type[0] = '\0';
    get_mime_type(s.cfg, extension, resp->content_type, sizeof resp->content_type);
    if (!resp->content_type[0]) {
        copy_string(s.default_mime, resp->content_type, sizeof resp->content_type);
        if (s.tracing) write_logf("Cannot determine mime type for extension \"%s\"", extension);
    } else {
        if (s.tracing) write_logf("Setting content type to \"%s\" for \".%s\".", resp->content_type, extension);
    }
}

// Maps the request to a regular file, opens and checks it, and sets the
// headers it brings. kFileFound, or the module's result.
int resolve_static_file(const staticRequest& s, staticFile* f) {
    int result = map_request_path(s, f);
    if (result != kFileFound) return result;
    open_static_file(s, f);
    if (f->file.get() < 0 && !f->body) return refuse(s, 404, "mod_static Cannot locate resource at %s", f->path);
    // Found below the folder, the file proves the folder a directory; the
    // folder itself, opened, may still be something else.
    if (!f->below_folder && folder_fault(s.folder)) return 0;

    set_content_type(s, f->path);
    if (s.tracing) write_logf("Gathering file information for this resource.");
    if (f->have_info && f->info.kind == PATH_FOLDER)
        return refuse(s, 404, "mod_static %s is a directory (unsupported)", f->path);
    // A FIFO, device or socket would block or never end.
    if (!f->have_info || f->info.kind != PATH_FILE)
        return refuse(s, 404, "mod_static %s is not a regular file (unsupported)", f->path);

    if (f->info.size > 0) s.resp->content_length = f->info.size;
    if (f->info.modified_s < wall_clock_seconds()) {
        format_http_date(static_cast<std::time_t>(f->info.modified_s), s.resp->last_modified,
                         sizeof s.resp->last_modified);
    }
    return kFileFound;
}

// The status line, the headers and the body of a resolved file. Returns 1.
int send_static_file(const staticRequest& s, staticFile* f) {
    httpRequest* req = s.req;
    httpResponse* resp = s.resp;
    // The header writer holds the head back (MSG_MORE) when a body follows,
    // so the head and the body's start share their packets without a cork.
    if (s.tracing) write_logf("Sending the HTTP response String.");
    prepare_status_line(s.sock, req, resp);
    if (s.tracing) write_logf("Sending the HTTP response headers.");
    const bool head_only = std::strcmp(req->method, "HEAD") == 0;
    if (!f->body && !s.tracing && !head_only && resp->content_length == f->info.size)
        f->body = remember_file_body(f->path, f->info, f->file.get());
    if (f->body) {
        // Head and body in one send; the trace is off on this path.
        if (send_response_with_body(s.sock, req, resp, f->body->data(), f->body->size()) != 0)
            resp->report(FACT_ANSWER_CUT);
        return 1;
    }
    send_response_headers(s.sock, req, resp, 1);
    if (s.tracing) write_logf("Serving File.");

    // Exactly the announced length: a file that grows is cut there, and one
    // that shrinks or a client that stops reading cuts the answer, which ends
    // the connection with a reset.
    long long announced = resp->content_length;
    if (!head_only && announced > 0) {
        // The trace logs every send of the buffered loop; without it the
        // kernel moves the file in one call.
        long long sent = send_file_body(s.sock, f->file.get(), announced, s.tracing ? 1 : 0);
        if (sent != announced) {
            if (s.tracing) write_logf("mod_static sent %lld of %lld bytes of %s", sent, announced, f->path);
            resp->report(FACT_ANSWER_CUT);
        }
    }

    if (s.tracing) write_logf("mod_static - module execution complete.");
    return 1;
}

}  // namespace

int is_directory(const char* path) {
    if (!path || !path[0]) return 0;
    return path_kind(path) == PATH_FOLDER ? 1 : 0;
}

int mod_static_init(int, httpRequest*, httpResponse*) { return 1; }

int mod_static_execute(int sock, httpRequest* req, httpResponse* resp) {
    const Config& cfg = request_config(req);
    staticRequest s{cfg, sock, req, resp, cfg.debug_flag != 0, {}, {}};
    if (!read_static_settings(&s)) return 0;
    staticFile found;
    int result = resolve_static_file(s, &found);
    if (result != kFileFound) return result;
    return send_static_file(s, &found);
}

std::shared_ptr<const void> parse_static_settings(const Config& cfg, const char* handler,
                                                  std::vector<std::string>* /*warnings*/) {
    auto settings = std::make_shared<staticSettings>();
    // A setting's value is whole up to the configuration line's bound.
    char value[kMaxConfigLine + 1];
    settings->has_directory = get_module_setting(cfg, handler, "Directory", value, sizeof value) != 0;
    if (settings->has_directory) settings->directory = value;
    settings->has_default_mime = get_module_setting(cfg, handler, "DefaultMime", value, sizeof value) != 0;
    if (settings->has_default_mime) settings->default_mime = value;
    if (get_module_setting(cfg, handler, "404Redirect", value, sizeof value)) settings->redirect_404 = value;
    if (get_module_setting(cfg, handler, "DefaultResource", value, sizeof value)) settings->default_resource = value;
    return settings;
}

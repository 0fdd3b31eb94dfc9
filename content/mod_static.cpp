// mod_static: files below a handler's document folder.
//
// The part of the path behind the handler name is mapped segment by segment
// onto the folder; a segment that begins with a dot or holds a backslash, or
// an intermediate one that is no folder, is refused before anything is
// opened, so no request reaches outside the document folder.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "content/content.h"
#include "content/file_cache.h"
#include "core/core.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kPathCapacity = 1024;
constexpr int kExtensionCapacity = 16;
constexpr int kMimeCapacity = 32;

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

void log_folder_failure(const char* folder) {
    write_logf("mod_static Directory: %s does not exist or is not readable.", folder);
}

// Resolves the handler's Directory setting into folder. Returns 1, or 0 after
// logging the failure (the dispatcher then answers 500). Whether the folder
// exists is the caller's check.
int resolve_folder(const Config& cfg, const char* handler, char* folder) {
    char directory[1024] = {};
    if (!get_module_setting(cfg, handler, "Directory", directory, sizeof directory)) {
        write_log("mod_static \"Directory\" element is missing in module configuration.");
        return 0;
    }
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
    char target[1024] = {};
    get_module_setting(cfg, req->handler_name, "404Redirect", target, sizeof target);
    if (!target[0]) {
        resp->status = 404;
        return 0;
    }
    debug_logf("404 Redirect per configuration file to:");
    debug_logf("%s", target);
    resp->status = 307;
    copy_string(target, resp->location, sizeof resp->location);
    resp->report(FACT_REDIRECT);
    debug_logf("Sending the HTTP response String.");
    prepare_status_line(sock, req, resp);
    debug_logf("Sending the HTTP response headers.");
    send_response_headers(sock, req, resp, 0);
    return 1;
}

}  // namespace

int is_directory(const char* path) {
    if (!path || !path[0]) return 0;
    struct stat info {};
    if (file_status(path, &info) != 0) return 0;
    return S_ISDIR(info.st_mode) ? 1 : 0;
}

int mod_static_init(int, httpRequest*, httpResponse*) { return 1; }

int mod_static_execute(int sock, httpRequest* req, httpResponse* resp) {
    const Config& cfg = request_config(req);
    const char* handler = req->handler_name;
    const bool tracing = cfg.debug_flag != 0;

    char folder[kPathCapacity] = {};
    if (!resolve_folder(cfg, handler, folder)) return 0;
    // Whether the folder is a directory is asked only when something is
    // refused: a file found below it proves it, and spares a stat a request.
    auto folder_fault = [&] {
        if (is_directory(folder)) return false;
        log_folder_failure(folder);
        return true;
    };
    char default_mime[kMimeCapacity] = {};
    if (!get_module_setting(cfg, handler, "DefaultMime", default_mime, sizeof default_mime)) {
        // A missing folder is the first fault to report.
        if (!folder_fault()) write_log("mod_static \"DefaultMime\" element is missing in module configuration.");
        return 0;
    }
    // Every refusal below first makes sure the folder itself is not at fault:
    // a folder that is no directory is a configuration failure (status 200,
    // made 500 by the dispatcher), whatever the request asked for.
    // A refused request: the folder's own fault first, else the reason
    // (format takes the one text what) and the missing-resource answer.
    auto refuse = [&](int status, const char* format, const char* what) {
        if (folder_fault()) return 0;
        if (status != 0) resp->status = status;
        write_logf(format, what);
        return redirect_missing(cfg, sock, req, resp);
    };

    char path[kPathCapacity] = {};
    copy_string(folder, path, sizeof path);
    std::size_t folder_length = std::strlen(path);
    if (folder_length > 1 && path[folder_length - 1] == '/') path[folder_length - 1] = '\0';

    // Fields 1 and 2 of path_info are the text before the first "/" and the
    // handler name; every later field is a segment below the folder.
    const char* first_slash = std::strchr(req->path_info, '/');
    const char* second_slash = first_slash ? std::strchr(first_slash + 1, '/') : nullptr;
    const bool below_folder = second_slash != nullptr;
    if (below_folder) {
        const char* segment = second_slash + 1;
        for (;;) {
            const char* end = std::strchr(segment, '/');
            std::size_t length = end ? static_cast<std::size_t>(end - segment) : std::strlen(segment);
            if (!append_segment(path, segment, length))
                return refuse(0, "mod_static path too long (unsupported): %s", req->path_info);
            if (length > 0 && segment[0] == '.') return refuse(0, "mod_static \"%s\" begins with a dot (unsupported)", path);
            if (std::memchr(segment, '\\', length))
                return refuse(0, "mod_static \"%s\" holds a backslash (unsupported)", path);
            if (!end) break;
            if (!is_directory(path))
                return refuse(0, "mod_static \"%s\" is not a file or directory (unsupported)", path);
            segment = end + 1;
        }
    }

    // Non-blocking so that a FIFO cannot hold the thread in open. The status
    // read here also tells whether the path names a folder, whose
    // DefaultResource then takes its place.
    // A small file served before comes from memory while a stat shows it
    // unchanged: no open, fstat, sendfile and close.
    std::shared_ptr<const std::string> body;
    struct stat info {};
    if (below_folder && !tracing && file_status(path, &info) == 0) body = cached_file_body(path, info);
    fdOwner file(body ? -1 : open_for_reading(path, true));
    bool have_info = body != nullptr || (file.get() >= 0 && descriptor_status(file.get(), &info) == 0);
    bool names_folder =
        !body && (file.get() >= 0 ? have_info && S_ISDIR(info.st_mode) : is_directory(path) != 0);
    if (names_folder) {
        char default_resource[1024] = {};
        if (get_module_setting(cfg, handler, "DefaultResource", default_resource, sizeof default_resource) &&
            default_resource[0] && append_segment(path, default_resource, std::strlen(default_resource))) {
            file.reset(open_for_reading(path, true));
            have_info = file.get() >= 0 && descriptor_status(file.get(), &info) == 0;
        }
    }
    if (file.get() < 0 && !body) return refuse(404, "mod_static Cannot locate resource at %s", path);
    // Found below the folder, the file proves the folder a directory; the
    // folder itself, opened, may still be something else.
    if (!below_folder && folder_fault()) return 0;

    char extension[kExtensionCapacity] = {};
    const char* dot = std::strrchr(path, '.');
    copy_string(dot ? dot + 1 : path, extension, sizeof extension);
    resp->content_type[0] = '\0';
    get_mime_type(cfg, extension, resp->content_type, sizeof resp->content_type);
    if (!resp->content_type[0]) {
        copy_string(default_mime, resp->content_type, sizeof resp->content_type);
        if (tracing) write_logf("Cannot determine mime type for extension \"%s\"", extension);
    } else {
        if (tracing) write_logf("Setting content type to \"%s\" for \".%s\".", resp->content_type, extension);
    }

    if (tracing) write_logf("Gathering file information for this resource.");
    if (have_info && S_ISDIR(info.st_mode)) return refuse(404, "mod_static %s is a directory (unsupported)", path);
    // A FIFO, device or socket would block or never end.
    if (!have_info || !S_ISREG(info.st_mode))
        return refuse(404, "mod_static %s is not a regular file (unsupported)", path);

    if (info.st_size > 0) resp->content_length = static_cast<long long>(info.st_size);
    if (info.st_mtime < time(nullptr)) {
        format_http_date(info.st_mtime, resp->last_modified, sizeof resp->last_modified);
    }

    // The header writer holds the head back (MSG_MORE) when a body follows,
    // so the head and the body's start share their packets without a cork.
    if (tracing) write_logf("Sending the HTTP response String.");
    prepare_status_line(sock, req, resp);
    if (tracing) write_logf("Sending the HTTP response headers.");
    const bool head_only = std::strcmp(req->method, "HEAD") == 0;
    if (!body && !tracing && !head_only && resp->content_length == static_cast<long long>(info.st_size))
        body = remember_file_body(path, info, file.get());
    if (body) {
        // Head and body in one send; the trace is off on this path.
        if (send_response_with_body(sock, req, resp, body->data(), body->size()) != 0) resp->report(FACT_ANSWER_CUT);
        return 1;
    }
    send_response_headers(sock, req, resp, 1);
    if (tracing) write_logf("Serving File.");

    // Exactly the announced length: a file that grows is cut there, and one
    // that shrinks or a client that stops reading cuts the answer, which ends
    // the connection with a reset.
    long long announced = resp->content_length;
    if (!head_only && announced > 0) {
        // The trace logs every send of the buffered loop; without it the
        // kernel moves the file in one call.
        long long sent = send_file_body(sock, file.get(), announced, tracing ? 1 : 0);
        if (sent != announced) {
            if (tracing) write_logf("mod_static sent %lld of %lld bytes of %s", sent, announced, path);
            resp->report(FACT_ANSWER_CUT);
        }
    }

    if (tracing) write_logf("mod_static - module execution complete.");
    return 1;
}

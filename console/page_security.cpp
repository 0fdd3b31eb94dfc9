// The security page: sets the password of the console's user. The password is
// kept as a crypt(3) hash, in admin_password.conf and in the running
// configuration, never in the clear.
#include <cerrno>
#include <cstring>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/service.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/password.h"

namespace {

// The longest password the form takes; a longer one is refused, never cut.
constexpr int kPasswordChars = 15;

const char success_box[] = "<div class=\"status green\"> <p>Thank you, your password has been updated.</p></div>";

void add_failure_box(const char* message, swapTag* list) {
    add_swap_markup("[PASSFAIL]", error_box(message).c_str(), list);
}

// "System Error: <path>,<the system's text for errno>".
void system_error_message(const char* path, char* message, int capacity) {
    char text[128];
    get_system_error_text(text, sizeof(text));
    format_text(message, capacity, "System Error: %s,%s", path, text);
}

// The two entries as the form sent them: true when the page already says
// why they are not taken (or, both empty, that nothing was asked).
bool password_refused(const char* pass1, const char* pass2, swapTag* list) {
    const int length1 = static_cast<int>(std::strlen(pass1));
    const int length2 = static_cast<int>(std::strlen(pass2));
    // Characters of UTF-8, as the administrator typed them: a byte that
    // continues a character does not count.
    int characters = 0;
    for (const char* p = pass1; *p; ++p) characters += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    if (length1 == 0 || length2 == 0) {
        add_swap_tag("[PASSFAIL]", " ", 1, list);
        return true;
    }

    char message[512];
    if (length1 != length2 || std::strcmp(pass1, pass2) != 0) {
        add_failure_box("Passwords do not match", list);
        return true;
    }
    if (characters > kPasswordChars) {
        format_text(message, sizeof(message), "The password is longer than %i characters", kPasswordChars);
        add_failure_box(message, list);
        return true;
    }
    // No browser's login dialog can type a line break or another control
    // character: such a password would lock the console for good.
    if (!is_storable_value(pass1)) {
        add_failure_box("Invalid entry: the password holds a line break or another control character.", list);
        return true;
    }
    return false;
}

// The password file written whole with the new password's hash (kept in
// hash): true, or false when the page says why it was not.
bool write_password_file(const char* pass1, char* hash, std::size_t capacity, swapTag* list) {
    char message[512];
    const std::string path = install_folder_file("config/admin_password.conf");
    if (path.size() > 511) {
        errno = ENAMETOOLONG;
        system_error_message(path.c_str(), message, sizeof(message));
        add_failure_box(message, list);
        return false;
    }
    // The file must be there already and left writable; a link is refused
    // rather than replaced.
    if (replaceable_file_status(path.c_str()) != 0) {
        system_error_message(path.c_str(), message, sizeof(message));
        add_failure_box(message, list);
        return false;
    }

    if (hash_new_password(pass1, hash, capacity) != 0) {
        system_error_message(path.c_str(), message, sizeof(message));
        add_failure_box(message, list);
        return false;
    }
    std::string content = "; configured by mod_config\n[config]\n  AuthUsername = \"admin\"\n";
    content += std::string("  AuthPassword = \"") + hash + "\"\n\n";
    // Written whole: a reader or a crash never finds the password file half
    // written.
    if (write_file_atomic(path.c_str(), content.data(), content.size()) != 0) {
        system_error_message(path.c_str(), message, sizeof(message));
        add_failure_box(message, list);
        return false;
    }
    return true;
}

}  // namespace

int fill_security_page(httpRequest* req, swapTag* list) {
    // Whole, as the form sent them (a longer field never arrives).
    char pass1[kMaxConsoleFieldBytes + 1] = {};
    char pass2[kMaxConsoleFieldBytes + 1] = {};
    get_request_param("pass1", pass1, sizeof(pass1), req);
    get_request_param("pass2", pass2, sizeof(pass2), req);
    if (password_refused(pass1, pass2, list)) return 1;

    char hash[256];
    if (!write_password_file(pass1, hash, sizeof(hash), list)) return 1;

    std::string not_in_force;
    if (!written_in_force(set_module_setting("config", "AuthPassword", hash, &req->conf) != 0,
                          "config/admin_password.conf", "the running configuration could not be changed",
                          &not_in_force)) {
        add_failure_box(not_in_force.c_str(), list);
        return 1;
    }
    add_swap_tag("[PASSFAIL]", success_box, -1, list);
    return 1;
}

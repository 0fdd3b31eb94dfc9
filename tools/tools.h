// The command-line tool modes of kxappsvr. Each entry takes the whole argument
// vector (argv[1] is the mode word) and returns the process's exit code: 0, or
// 1 after a printed "ERROR:" line; an option that getopt rejects ends the
// process with 2 after the usage.
#pragma once

#include <cstdio>

int http_request_main(int argc, char** argv);
int unarchive_main(int argc, char** argv);
int archive_main(int argc, char** argv);
int readpkg_main(int argc, char** argv);

// Flushes standard output: false, with errno set, when some byte printed
// never reached it (a full disk, a closed pipe).
bool standard_output_written();
// The run's exit code once its output is flushed: result, or 1 (said on
// standard error) when some byte never reached standard output.
int checked_exit(int result);

// ---- archive reader: one run's state and its steps ----

// A step that fails sets error_flag and error_string; later steps run only
// while error_flag is 0, and nothing clears it.
struct tarBall {
    char input_file[257];
    char parent_dir[257];
    int extract_flag;
    int list_flag;      // recorded only; the steps go by extract_flag and stdout_flag
    int stdout_flag;
    int error_flag;
    char error_string[1025];
    char only_do_file[257];
    FILE* archive_ifp;
};

// One decoded 512-byte header.
struct tarHeader {
    char name[257];       // leading slashes and backslashes skipped; a long
                          // name from the records before it replaces it
    int mode;
    int uid;
    int gid;
    long long size;       // never negative: base-256 sizes are refused
    int size_readable;    // 0: the size field is no number as GNU tar reads one
    long long mtime;
    int typeflag;         // the type byte as a signed character
    char linkname[101];
    int devmajor;
    int devminor;
};

// Parses the options after the mode word ("o:p:i:v?ls"); -v or -? print the
// usage and end the process with exit code 0, a rejected option with 2. With
// argc 0 it only sets the initial values. Null when no memory can be had.
tarBall* tarball_new(int argc, char** argv);
int tarball_open(tarBall* tb);
int tarball_close(tarBall* tb);
void tarball_usage();
// Reads the archive from its start to its end: 0 at the end or after a member
// failed, -1 after a block or record it refused.
int tarball_extract(tarBall* tb);
// 1 when the block's checksum matches.
int tar_read_header(const unsigned char* block, tarHeader* header, tarBall* tb);
long long tar_octal(const unsigned char* field, int width);
// A numeric field as GNU tar reads it: one NUL or blanks (tabs too) before
// it, octal digits, then the field's end, a NUL or a blank. False for
// anything else (all blanks, "3x", "9"); value is 0 then.
bool tar_number(const unsigned char* field, int width, long long* value);
int is_octal_digit(int c);
int tar_extract_file(tarHeader* header, tarBall* tb);
int tar_make_dir(tarHeader* header, tarBall* tb);
int mkpath(const char* member_name, int mode, tarBall* tb);

// ---- HTTP client: one run's state and its steps ----

enum { HTTP_METHOD_GET = 0, HTTP_METHOD_POST = 1, HTTP_METHOD_HEAD = 2 };

// Every step of a run has an end: the connect, each send and each read give
// up after this many seconds without progress (the server's own read
// time-out), and no more than this many interim (1xx) answers are passed
// over before the final one.
constexpr int kHttpClientWaitSeconds = 15;
constexpr int kHttpClientMaxInterim = 10;

struct httpClient {
    int request_method;
    char url[2049];
    char output_file[1025];
    char post_data_path[1025];
    int header_flag;
    char http_host[257];
    int http_port;
    char request_line[1025];
    int error_flag;
    char error_string[1025];
    FILE* post_data_ifp;
    FILE* output_ofp;
    long long post_len;
    int sockfd;           // -1: none
    int stat_flag;
    int response_status;
    long long response_content_length;
    int response_age;
    char response_date[64];
    char response_expires[64];
    char response_content_type[128];
    char response_server_string[128];
    char response_transfer_encoding[32];
    char response_connection[32];
    char response_last_modified[64];
    int output_failed;    // a write to the output failed: nothing more is written
    int content_length_given;  // a "Content-Length" line gave a length (0 included)
    int transfer_encoding_lines;  // "Transfer-Encoding" lines of the head being read
    int progress_shown;   // the progress line was drawn
    int stdout_line_open; // standard output's last byte is no line end
    int send_failed;      // a send failed: nothing more is sent, the answer is still read
};

// Parses the options after the mode word ("shm:u:o:p:v?"), cuts the URL and
// opens the POST data file; failures are left in the record. -v or -? print
// the usage and end the process with exit code 0, a rejected option with 2.
// Null when no memory can be had; the caller deletes the record.
httpClient* http_client_new(int argc, char** argv);
int http_client_connect(httpClient* hc);
int http_client_send_request(httpClient* hc);
int http_client_open_output(httpClient* hc);
int http_client_read_response(httpClient* hc);
int http_client_parse_header(httpClient* hc, const char* line);
// Writes to the output file, or standard output; a failed write is the run's
// failure (http_client_output_failed).
int http_client_write_output(httpClient* hc, const char* bytes, long long count);
// Records that the output could not be written, with the system's reason.
void http_client_output_failed(httpClient* hc, int error);
int http_client_status_bar(httpClient* hc, long long total);
int http_client_close(httpClient* hc);
void http_client_usage();
// Blanks and tabs, an optional sign and the leading digits (0 without any);
// digits after the value reaches stop_at no longer count, so nothing overflows.
long long leading_number(const char* text, long long stop_at);

#!/usr/bin/env bash
# Fails when a system call or a system header appears outside platform/ and
# the command-line tools (tools/): the Linux layer is the one place that
# speaks to the kernel, so a fix or a port there reaches every caller.
#
# Checked: the server's and the installation helper's own folders. Not
# listed: the standard library (streams over descriptors the platform opened,
# <ctime>, <csignal> for the signal names) and <sys/stat.h>/<sys/types.h>,
# whose records the platform's answers carry; a call that opens a path or
# fills such a record is listed.
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(app connector console content core installer)

headers='unistd|fcntl|crypt|poll|spawn|dirent|netdb|termios|pthread|sched|syslog|signal|malloc|dlfcn|ifaddrs'
headers+='|arpa/[a-z_]+|netinet/[a-z_]+|linux/[a-z_]+'
headers+='|sys/(socket|wait|syscall|time|ioctl|resource|epoll|eventfd|mman|sendfile|select|un|uio|prctl|signalfd|timerfd|inotify|file|statvfs|utsname)'

calls='open|openat|creat|close|close_range|read|write|pread|pwrite|readv|writev|lseek|fsync|fdatasync|ftruncate'
calls+='|unlink|unlinkat|rmdir|mkdir|mkdirat|mkfifo|symlink|link|chmod|fchmod|chown|fchown|umask'
calls+='|stat|lstat|fstat|fstatat|statx|access|faccessat|chdir|fchdir|getcwd|readlink|realpath|opendir|readdir'
calls+='|mkstemp|mkostemp|fopen|freopen|popen|system'
calls+='|dup|dup2|dup3|pipe|pipe2|fork|vfork|clone|execv|execve|execvp|execl|execlp|posix_spawn|posix_spawnp'
calls+='|wait|waitpid|waitid|kill|killpg|raise|sigaction|signal|sigprocmask|pthread_sigmask|sigwait|sigtimedwait'
calls+='|setsid|getpid|getppid|gettid|setenv|putenv|unsetenv|isatty|ttyname'
calls+='|socket|socketpair|bind|listen|accept|accept4|connect|send|sendto|sendmsg|recv|recvfrom|recvmsg|shutdown'
calls+='|setsockopt|getsockopt|getsockname|getpeername|inet_ntop|inet_pton|inet_ntoa|inet_addr|getaddrinfo|gethostbyname'
calls+='|poll|ppoll|select|epoll_create|epoll_create1|epoll_ctl|epoll_wait|eventfd|ioctl|fcntl|sendfile|mmap|munmap'
calls+='|syscall|gettimeofday|clock_gettime|nanosleep|usleep|sleep|sleep_for|sleep_until'
calls+='|pthread_create|pthread_kill|sched_yield|getrlimit|setrlimit|prlimit|sysconf|mallopt'
calls+='|crypt|crypt_r|crypt_rn|crypt_ra|crypt_gensalt|crypt_gensalt_rn|openlog|syslog'

files=$(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

# Comments and literals become blank (their line ends kept, so the line
# numbers hold); then a header include, or a call of a listed name that is
# neither a member's nor another namespace's, is reported with its place.
# A name after a type (a declaration of one's own) is no call.
perl -0777 -e '
    $| = 1;
    my ($headers, $calls) = (shift, shift);
    my $found = 0;
    for my $file (@ARGV) {
        open(my $in, "<", $file) or die "$file: $!\n";
        my $code = <$in>;
        close($in);
        $code =~ s{(?<!\w)R"([^(\s]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n])*\x27}
                  { "\n" x ($& =~ tr/\n//) }gse;
        my $line = 0;
        for my $text (split /\n/, $code, -1) {
            ++$line;
            if ($text =~ m{^\s*#\s*include\s*<((?:$headers)\.h)>}) {
                print "$file:$line: system header <$1>\n";
                $found = 1;
                next;
            }
            next if $text =~ m{^\s*#};
            while ($text =~ m{(?<![\w.>:])((?:::|std::(?:this_thread::)?)?)\b($calls)\s*\(}g) {
                my ($qualifier, $name) = ($1, $2);
                my $before = substr($text, 0, $-[0]);
                next if $before =~ m{\b(?!return\b|else\b|do\b|co_return\b)[A-Za-z_][\w:<>]*[\s*&]+$};
                print "$file:$line: system call $qualifier$name\n";
                $found = 1;
            }
        }
    }
    if ($found) {
        print STDERR "System calls belong in platform/ (see CONTRIBUTING.md).\n";
        exit 1;
    }
' "$headers" "$calls" $files
echo "No system call outside platform/ and tools/."

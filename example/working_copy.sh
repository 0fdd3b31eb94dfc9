#!/bin/sh
# Lays the working copy of the example that `make run` serves, and tells
# the console's password. The first run copies the example; later runs keep what the console
# and the user changed there (password, database settings, installed
# packages) and only point it at the programs of the current build. Nothing
# under the example folder itself is ever written.
#
#   working_copy.sh EXAMPLE_FOLDER WORK_FOLDER BUILD_FOLDER [PORT]
#
# A PORT given sets the TcpPort line of the copy's kx_appsvr.conf, which
# later runs keep.
set -eu
if [ $# -ne 3 ] && [ $# -ne 4 ]; then
  echo "usage: working_copy.sh EXAMPLE_FOLDER WORK_FOLDER BUILD_FOLDER [PORT]" >&2
  exit 2
fi
example=$1
work=$2
built=$3
port=${4:-}
case $port in
  '') ;;
  *[!0-9]*|0*) echo "working_copy.sh: PORT must be a number from 1 to 65535, not \"$port\"" >&2; exit 2 ;;
  *) if [ "$port" -gt 65535 ]; then
       echo "working_copy.sh: PORT must be a number from 1 to 65535, not \"$port\"" >&2; exit 2
     fi ;;
esac

mkdir -p "$work"
# kx_appsvr.conf is copied last: a copy cut short is laid again next time.
if [ ! -f "$work/kx_appsvr.conf" ]; then
  rm -rf "$work/docroot" "$work/core" "$work/programs"
  cp -R "$example/docroot" "$example/core" "$example/programs" "$work/"
  cp "$example/kx_appsvr.conf" "$work/kx_appsvr.conf"
fi
if [ -n "$port" ]; then
  if grep -q '^[ \t]*TcpPort[ \t]*=' "$work/kx_appsvr.conf"; then
    sed "s/^[ \t]*TcpPort[ \t]*=.*/TcpPort = $port/" "$work/kx_appsvr.conf" >"$work/kx_appsvr.conf.new"
  else
    awk -v port="$port" '{ print } /^[ \t]*\[behavior\][ \t]*$/ { print "TcpPort = " port }' \
      "$work/kx_appsvr.conf" >"$work/kx_appsvr.conf.new"
  fi
  mv "$work/kx_appsvr.conf.new" "$work/kx_appsvr.conf"
fi
# The welcome page sends the user to programs/hello.py of this folder, to
# copy or change; a copy laid before it came with one gets it now.
if [ ! -d "$work/programs" ]; then
  cp -R "$example/programs" "$work/"
fi
mkdir -p "$work/logs" "$work/config" "$work/bin" "$work/packages"

# The console runs the program's tool modes from bin/kxappsvr.
ln -sfn "$built/kxappsvr" "$work/bin/kxappsvr"
ln -sfn "$built/demo_dbprog" "$work/bin/demo_dbprog"
printf '[demo]\ndbBinary = %s\n' "$work/bin/demo_dbprog" >"$work/config/demo_program.conf"
printf '[hello]\ndbBinary = %s\n' "$work/programs/hello.py" >"$work/config/hello_program.conf"

# Choosing "Demo program" on the console's Database page must keep the demo
# answering: its platform names the program.
platform=$work/core/demo/platform.conf
DEMO="$work/bin/demo_dbprog" awk '/^dbBinary[ \t]*=/ { print "dbBinary = \"" ENVIRON["DEMO"] "\""; next } { print }' \
  "$platform" >"$platform.new"
mv "$platform.new" "$platform"

if [ ! -f "$work/config/dbc_database.conf" ]; then
  (umask 077
   printf '; configured by mod_config\n[dbc]\n  dbType       = "demo"\n  dbCommand    = "[DBBINARY] [DBCMDLINE]"\n  dbBinary     = "%s"\n  dbRequired   = "dbBinary"\n  cTypeIsStart = "true"\n\n' \
     "$work/bin/demo_dbprog" >"$work/config/dbc_database.conf")
fi

# 15 characters (the most the Security page takes back) of 62: 89 bits.
password_file=$work/config/admin_password.conf
if [ ! -f "$password_file" ]; then
  password=$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 15)
  (umask 077
   printf '; configured by mod_config\n[config]\n  AuthUsername = "admin"\n  AuthPassword = "%s"\n\n' "$password" \
     >"$password_file")
fi
# The password as laid here, or nothing once the Security page stored a hash.
password=$(sed -n 's/^[ \t]*AuthPassword[ \t]*=[ \t]*"\{0,1\}\([A-Za-z0-9]*\)"\{0,1\}[ \t]*$/\1/p' "$password_file")

# The address comes from the server once it listens: the port it really
# bound, whatever the configuration's files say or leave out.
echo
if [ -n "$password" ]; then
  echo "Console: /config of the address below  user: admin  password: $password"
else
  echo "Console: /config of the address below  user: admin  password: as last set (Security page or $password_file)"
fi
echo "Working copy: $work (delete it to start afresh)."
echo "Log: $work/logs/kxappsvr.log (Debug = 1 in its kx_appsvr.conf shows the full trace here)."
echo

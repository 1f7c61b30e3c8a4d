#!/bin/sh
# The session is the protocol of one connection and nothing else:
# - its library calls no socket, timer, epoll or clock function (it is
#   handed datagrams and the time);
# - its sources include only each other, the C++ standard library, ngtcp2
#   and GnuTLS, so that it cannot lean on the API's types or on the engine's
#   I/O. A quoted header must be a file of the session's own folder, named
#   without a path.
# Lists what breaks either rule, and fails when there is anything.
# Usage: check_session_io.sh path/to/libtavoquic_session.a path/to/session
set -eu
lib=${1:?usage: check_session_io.sh libtavoquic_session.a session-dir}
dir=${2:?usage: check_session_io.sh libtavoquic_session.a session-dir}
status=0

forbidden='^(socket|bind|connect|listen|accept4?|send|sendto|sendmsg|sendmmsg|recv|recvfrom|recvmsg|recvmmsg|read|write|poll|ppoll|select|epoll_[a-z_0-9]+|timerfd_[a-z]+|eventfd|clock_gettime|gettimeofday|time|nanosleep|usleep|sleep)$|chrono::.*::now\(\)'
found=$(nm -u --demangle "$lib" | awk '$1 == "U" { $1 = ""; sub(/^ /, ""); print }' | sort -u |
  grep -E "$forbidden" || true)
if [ -n "$found" ]; then
  echo "the session library calls:"
  echo "$found"
  status=1
else
  echo "no I/O, timer or clock call in $lib"
fi

# <name> without a dot or a slash is the C++ standard library's.
allowed_system='^([a-z_]+|ngtcp2/[a-z_0-9]+\.h|gnutls/[a-z_0-9]+\.h)$'
bad=""
for file in "$dir"/*.h "$dir"/*.cpp; do
  [ -e "$file" ] || continue
  includes=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$file")
  for inc in $includes; do
    name=${inc#?}
    name=${name%?}
    case $inc in
      \"*)
        case $name in
          */*) ok=no ;;
          *) if [ -f "$dir/$name" ]; then ok=yes; else ok=no; fi ;;
        esac
        ;;
      *)
        if printf '%s\n' "$name" | grep -Eq "$allowed_system"; then ok=yes; else ok=no; fi
        ;;
    esac
    [ "$ok" = yes ] || bad="$bad
$(basename "$file"): $inc"
  done
done
if [ -n "$bad" ]; then
  echo "session sources include from outside the session:$bad"
  status=1
else
  echo "every include of $dir is the session's own, the standard library's, ngtcp2's or GnuTLS's"
fi
exit $status

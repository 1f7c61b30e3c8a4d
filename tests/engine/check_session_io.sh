#!/bin/sh
# The session library calls no socket, timer, epoll or clock function: it is
# handed datagrams and the time. Lists the calls it makes from outside that
# are I/O or clock reads, and fails when there is one.
# Usage: check_session_io.sh path/to/libtavoquic_session.a
set -eu
lib=$1
forbidden='^(socket|bind|connect|listen|accept4?|send|sendto|sendmsg|sendmmsg|recv|recvfrom|recvmsg|recvmmsg|read|write|poll|ppoll|select|epoll_[a-z_0-9]+|timerfd_[a-z]+|eventfd|clock_gettime|gettimeofday|time|nanosleep|usleep|sleep)$|chrono::.*::now\(\)'
found=$(nm -u --demangle "$lib" | awk '$1 == "U" { $1 = ""; sub(/^ /, ""); print }' | sort -u |
  grep -E "$forbidden" || true)
if [ -n "$found" ]; then
  echo "the session library calls:"
  echo "$found"
  exit 1
fi
echo "no I/O, timer or clock call in $lib"

#!/usr/bin/env bash
# Runs a command (a Windows test program under Wine) while rv-test-https-server of the Linux
# build serves the transport tests' routes on 127.0.0.1:
#   with_https_server.sh <rv-test-https-server> <command> [arguments...]
# The command finds the server's port and its CA files (as Wine paths: the Linux root is drive
# Z:) in RV_TEST_HTTPS_PORT, RV_TEST_HTTPS_CA and RV_TEST_HTTPS_OTHER_CA. The server ends with
# the command, whose exit status this script returns.
set -euo pipefail
server_bin=$1
shift
[[ -x $server_bin ]] || { echo "with_https_server.sh: $server_bin is missing (build the Linux tree first)" >&2; exit 2; }
# The server serves until its input ends.
coproc SERVER { exec "$server_bin"; }
read -r _ port <&"${SERVER[0]}"
read -r _ ca <&"${SERVER[0]}"
read -r _ other_ca <&"${SERVER[0]}"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export RV_TEST_HTTPS_PORT=$port
export RV_TEST_HTTPS_CA
export RV_TEST_HTTPS_OTHER_CA
RV_TEST_HTTPS_CA=$(winpath "$ca")
RV_TEST_HTTPS_OTHER_CA=$(winpath "$other_ca")
status=0
"$@" || status=$?
server_pid=$SERVER_PID
exec {SERVER[1]}>&-
wait "$server_pid" || true
exit $status

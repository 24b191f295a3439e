#!/usr/bin/env bash
# The test-only TAVROLIN_* overrides exist only in test builds: the release program must show its
# compiled-in configuration server whatever the environment says. The program of this build,
# when it honours overrides, is the control that the probe sees an override at all.
#   release_overrides_test.sh RELEASE_TAVROLIN THIS_TAVROLIN THIS_BUILD_HONOURS(ON|OFF) TESTHOST_SCRIPT
set -euo pipefail
release=$1 this=$2 this_honours=$3 testhost=$4
override=http://override.invalid:8443

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a test host"
  exit 77
fi
case $this_honours in ON | on | 1 | TRUE | true) this_honours=1 ;; *) this_honours=0 ;; esac
# A build without overrides checks its own program.
[ "$this_honours" = 1 ] || release=$this
if [ ! -x "$release" ]; then
  echo "SKIP: no release program at $release (scripts/test.sh builds build/release)"
  exit 77
fi

# A test host: its own empty /etc/tavrolin, where the command may write its new configuration.
host=relovr-$$
bash "$testhost" create "$host" --owner $$
trap 'bash "$testhost" destroy "$host" >/dev/null 2>&1 || true' EXIT

shown() {
  TAVROLIN_DEFAULT_CONFIG_SERVER=$override bash "$testhost" exec "$host" "$1" configserver
  bash "$testhost" exec "$host" rm -f /etc/tavrolin/config.json
}

fail=0
if [ "$this_honours" = 1 ]; then
  control=$(shown "$this")
  if [[ $control != *"Config server : $override"* ]]; then
    echo "FAIL: the test build ignored the override, so this check could not see one: $control"
    fail=1
  fi
fi
out=$(shown "$release")
if [[ $out != *"Config server : "* ]]; then
  echo "FAIL: no configuration server shown by $release: $out"
  fail=1
elif [[ $out == *"$override"* ]]; then
  echo "FAIL: $release honoured TAVROLIN_DEFAULT_CONFIG_SERVER: $out"
  fail=1
fi
[ "$fail" = 0 ] && echo "ok: $release shows ${out#*Config server : }"
exit "$fail"

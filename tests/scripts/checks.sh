# Sourced by the shell tests: a scratch folder $tmp, removed with any job still running
# however the test ends (a stopped one is continued, so that it takes the signal);
# failed MESSAGE says a check failed and counts it; finish MESSAGE ends the test,
# saying MESSAGE when every check passed.
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; kill -CONT $(jobs -p) 2>/dev/null || true
      rm -rf "$tmp"' EXIT
failures=0
failed() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
finish() {
    [ "$failures" -eq 0 ] && echo "$1"
    exit $((failures > 0))
}

# shellcheck shell=sh
# For scripts to source: writes a TAP version 13 stream, in the form that
# tests/tap/summarize states, on standard output.

# An ending's two beginnings, as tests/tap/ending.h has them, which
# tests/tree/endings holds equal.
tap_finished_prefix='# ended: '
tap_bail_out_prefix='Bail out! ended: '

# The time now, for tap_since.
tap_clock() {
	date +%s.%N
}

# tap_since START: the seconds since the tap_clock START, to hundredths.
tap_since() {
	awk -v start="$1" -v now="$(tap_clock)" 'BEGIN { printf "%.2f", now - start }'
}

# tap_begin DESCRIPTION COUNT: the description of the run, and its plan.
tap_begin() {
	printf 'TAP version 13\n# %s\n1..%s\n' "$1" "$2"
	tap_number=0
	tap_failed=0
	tap_started=$(tap_clock)
}

# tap_result NAME STATUS OUTPUT: ok when STATUS is 0; else not ok, at this
# script, with OUTPUT as the diagnostics.
tap_result() {
	tap_number=$((tap_number + 1))
	if [ "$2" -eq 0 ]; then
		printf 'ok %d - %s\n' "$tap_number" "$1"
		return
	fi
	tap_failed=1
	printf 'not ok %d - %s\n#   at %s\n' "$tap_number" "$1" "$0"
	printf '%s\n' "$3" | sed 's/^/#     /'
}

# tap_check NAME COMMAND...: runs COMMAND, which checks one thing; ok when
# it succeeds, else not ok with what it printed.
tap_check() {
	tap_name=$1
	shift
	tap_status=0
	tap_output=$("$@" 2>&1) || tap_status=$?
	tap_result "$tap_name" "$tap_status" "$tap_output"
}

# tap_end: ends the script's own stream with the ending that says it
# finished, and exits with its status, 1 when a check failed.  tests/tap/run
# names the run.
tap_end() {
	printf '%s%s finished %s whole\n' "$tap_finished_prefix" "${B_RUN:?tests/tap/run names the run}" \
	    "$(tap_since "$tap_started")"
	exit "$tap_failed"
}

# tap_has_ending STREAM: for a runner: whether the last line of STREAM, a
# file, is an ending.
tap_has_ending() {
	[ -s "$1" ] && [ -z "$(tail -c 1 "$1")" ] || return 1
	case $(tail -n 1 "$1") in
	"$tap_finished_prefix"* | "$tap_bail_out_prefix"*) return 0 ;;
	esac
	return 1
}

# tap_append_ending STREAM RUN HOW SECONDS WHY: for a runner, whose
# harness did not finish STREAM: appends the ending that says how the run
# ended, on a line of its own after a last line that lost its end.
tap_append_ending() {
	tap_last=whole
	if [ -s "$1" ] && [ -n "$(tail -c 1 "$1")" ]; then
		tap_last="cut"
		echo >>"$1"
	fi
	printf '%s%s %s %s %s; %s\n' "$tap_bail_out_prefix" "$2" "$3" "$4" "$tap_last" "$5" >>"$1"
}

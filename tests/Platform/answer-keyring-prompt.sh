#!/usr/bin/env bash
# Answers GNOME Keyring's next unlock prompt on the X display as a person would: types the
# password and presses Return, or presses Escape to cancel. The keys go to the focused window.
#   answer-keyring-prompt.sh <password>|--cancel
set -uo pipefail

prompt() { xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | head -n 1; }

for _ in $(seq 300); do
    window=$(prompt)
    if [ -z "$window" ]; then
        sleep 0.1
        continue
    fi
    # A prompt mapped but not yet taking keys loses them: answered again (the entry's text
    # replaced) until it closes.
    if xdotool windowfocus --sync "$window" 2>/dev/null; then
        if [ "$1" = "--cancel" ]; then
            xdotool key Escape
        else
            xdotool key ctrl+a && xdotool type --delay 20 "$1" && xdotool key Return
        fi
        for _ in $(seq 30); do
            [ "$(prompt)" = "$window" ] || exit 0
            sleep 0.1
        done
    fi
done
echo "answer-keyring-prompt: no prompt appeared, or it never closed" >&2
exit 1

#!/usr/bin/env bash
# Answers GNOME Keyring's next unlock prompt on the X display as a person would: types the
# password and presses Return, or presses Escape to cancel. The keys go to the focused window.
#   answer-keyring-prompt.sh <password>|--cancel
set -uo pipefail
for _ in $(seq 300); do
    # The prompt takes keys once it is mapped and focused; a window gone meanwhile is looked
    # for again.
    for window in $(xdotool search --onlyvisible --class gcr-prompter 2>/dev/null); do
        xdotool windowfocus --sync "$window" 2>/dev/null || continue
        if [ "$1" = "--cancel" ]; then
            xdotool key Escape
        else
            xdotool type --delay 20 "$1" && xdotool key Return
        fi
        exit
    done
    sleep 0.1
done
echo "answer-keyring-prompt: no prompt appeared" >&2
exit 1

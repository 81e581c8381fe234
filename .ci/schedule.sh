# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2154 # names, cores, whats and logs: .ci/run's
# The scheduler of .ci/run: runs the steps in `names` (with `cores` and
# `whats` beside them) side by side, as many at once as the machine's cores
# hold (nproc: taskset narrows it), the longest first, each through
# `run_step NAME` with its output in $logs/NAME.log; a step of 0 cores is
# timed, and runs alone after all the others. How long a step takes is what
# it took on the last run, from the times file (STEP SECONDS a line), which
# each run brings up to date with its own; a step it does not know counts
# as long, so that it starts early. Sets `failed` (0 or 1) and prints a
# table of every step.

# schedule TIMES_FILE
schedule() {
    local times_file=$1
    local -A last=() index_of=() took=() status=() began=()
    local budget free i name need secs timed
    if [ -f "$times_file" ]; then
        while read -r name secs; do last[$name]=$secs; done <"$times_file"
    fi
    budget=$(nproc)
    free=$budget

    start_step() {
        local i=$1 name=${names[$1]}
        printf '==== %s: started (%s)\n' "$name" "${whats[$i]}"
        began[$name]=$SECONDS
        ( run_step "$name" ) >"$logs/$name.log" 2>&1 </dev/null &
        index_of[$!]=$i
    }

    end_step() {
        local pid=$1 rc=$2 i name
        i=${index_of[$pid]} name=${names[${index_of[$pid]}]}
        unset "index_of[$pid]"
        took[$name]=$((SECONDS - began[$name]))
        status[$name]=$rc
        free=$((free + cores[i]))
        if [ "$rc" = 0 ]; then
            printf '==== %s: passed in %d s\n' "$name" "${took[$name]}"
        else
            printf '==== %s: FAILED (status %d) in %d s; the end of %s:\n' "$name" "$rc" "${took[$name]}" "$logs/$name.log"
            tail -n 100 "$logs/$name.log" | sed 's/^/    /'
        fi
    }

    wait_one() {
        local pid rc=0
        wait -n -p pid || rc=$?
        [ -n "${index_of[$pid]:-}" ] && end_step "$pid" "$rc"
        return 0
    }

    # The largest first (cores × seconds: a wide step waiting behind narrow
    # ones would be left to the end), each as soon as its cores are free (a
    # step wider than the whole machine starts alone); the timed ones after
    # all the rest, alone.
    local order
    # shellcheck disable=SC2207 # numbers only
    order=($(for i in "${!names[@]}"; do
        echo "$(( (cores[i] > 0 ? cores[i] : 1) * ${last[${names[i]}]:-1000} )) $i"
    done | sort -rn | cut -d' ' -f2))
    for timed in no yes; do
        local queue=() left
        for i in "${order[@]}"; do
            if { [ "${cores[i]}" = 0 ] && [ $timed = yes ]; } || { [ "${cores[i]}" != 0 ] && [ $timed = no ]; }; then
                queue+=("$i")
            fi
        done
        while [ ${#queue[@]} -gt 0 ] || [ ${#index_of[@]} -gt 0 ]; do
            left=()
            for i in "${queue[@]}"; do
                need=${cores[i]}
                if [ "$need" = 0 ] || [ "$need" -gt "$budget" ]; then need=$budget; fi
                if [ ${#index_of[@]} -eq 0 ] || [ "$need" -le "$free" ]; then
                    free=$((free - need)) cores[i]=$need
                    start_step "$i"
                else
                    left+=("$i")
                fi
            done
            queue=("${left[@]}")
            [ ${#index_of[@]} -gt 0 ] && wait_one
        done
    done

    # The times of this run's steps over the last run's, the rest kept.
    for name in "${names[@]}"; do last[$name]=${took[$name]}; done
    for name in "${!last[@]}"; do printf '%s %s\n' "$name" "${last[$name]}"; done | sort >"$times_file.new"
    mv "$times_file.new" "$times_file"

    failed=0
    printf '\n%-20s %-8s %s\n' step status seconds
    for name in "${names[@]}"; do
        local verdict=passed
        [ "${status[$name]}" = 0 ] || { verdict=FAILED failed=1; }
        printf '%-20s %-8s %d\n' "$name" "$verdict" "${took[$name]}"
    done
    printf '%-20s %-8s %d (on %d cores)\n' total "$([ $failed = 0 ] && echo passed || echo FAILED)" "$SECONDS" "$budget"
}

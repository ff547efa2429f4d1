# Sourced by run-profile.sh and run-counts.sh: the stack a profiled quellar
# runs in. It starts the static JSON backend, the session stand-in that
# answers every token, and quellar (on cores 2,3 unless PIN=0, so that it
# sizes its workers to two cores) with a cached identity; all of them end with
# the calling script. The caller sets source_dir, work and quellar_bin, and
# gets backend_port, quellar_port, quellar_pid, path, quellar_url and token.
peers="$source_dir/scripts/peers"
. "$peers/lib.sh"
body_file="$source_dir/tests/peers/data/prometheus-vector.json"
path='/api/v1/query?query=sum%20by%20(code)%20(rate(http_requests_total%7Bjob%3D%22app%22%7D%5B5m%5D))'

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
peers_cleanup_on_exit "$work"

"$peers/nginx-static-up" --dir "$work/backend" --body "$body_file" --workers 1 >"$work/backend.env"
peers_track_nginx "$work/backend"
backend_port=$(. "$work/backend.env"; echo "$NGINX_PORT")

session_port=$(peers_free_port)
python3 "$source_dir/tests/peers/token_session_backend.py" "$session_port" "$work/validations.log" &
peers_track_pid "$!"
peers_wait_port "$session_port"

pin=()
if [[ ${PIN:-1} != 0 ]] && command -v taskset >/dev/null && (($(nproc) >= 8)); then pin=(taskset -c 2,3); fi
quellar_port=$(peers_free_port)
"${pin[@]}" "$quellar_bin" --listen-address="127.0.0.1:$quellar_port" --prometheus-address="127.0.0.1:$backend_port" \
  --backend-auth-url="http://127.0.0.1:$session_port/whoami" --cache-item-ttl=120 \
  >"$work/quellar.out" 2>"$work/quellar.err" &
quellar_pid=$!
peers_track_pid "$quellar_pid"
peers_wait_port "$quellar_port"

quellar_url="http://127.0.0.1:$quellar_port$path"
token=(-H "X-Auth-Token: profile")

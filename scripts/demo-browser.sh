# Sourced by scripts/demo --browser once the PC/SC daemon, the card and the SAM server run:
# a real browser plays the page. Uses the demo's helpers (start, stop, wait_for, say, die,
# section) and its variables (root, build, work, python, pcsc_socket, sam_url, headless,
# browser_name, page_checks, pids, owned_files, make_owned_dir).

page_timeout=90   # seconds from the browser's start to the page's outcome; a run takes a few

relay_listening_port() {  # the port from the relay's "listening on ADDRESS:PORT" line
  sed -n 's|.*relay: listening on [^ ]*:\([0-9]*\) .*|\1|p' "$work/relay.out" | head -n 1
}

# A kartoz: handler for the build-tree program, in the XDG directories under $1. The
# entry sets the program's environment itself: a browser on a desktop knows nothing of
# the private PC/SC daemon, the throwaway CA or the demo's configuration.
write_desktop_handler() {
  local data_home=$1
  mkdir -p "$data_home/applications"
  cat >"$data_home/applications/kartozweb-demo.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=kartozweb (demo build)
NoDisplay=true
Exec=env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u NO_PROXY -u no_proxy XDG_CONFIG_DIR=$work/config XDG_DATA_DIR=$work/data SSL_CERT_FILE=$work/ca/ca.pem PCSCLITE_CSOCK_NAME=$pcsc_socket $build/kartozweb %u
MimeType=x-scheme-handler/kartoz;
EOF
}

# Lets the page's origin launch kartoz: links without asking. Only files this run creates
# are written, and they are removed on exit.
write_browser_policy() {
  local origin=$1 file
  case $browser_name in
    chromium)
      make_owned_dir /etc/chromium/policies/managed
      file="/etc/chromium/policies/managed/kartozweb-demo-$$.json"
      owned_files+=("$file")
      printf '{"AutoLaunchProtocolsFromOrigins":[{"protocol":"kartoz","allowed_origins":["%s"]}]}\n' \
        "$origin" >"$file"
      ;;
    firefox)
      # Firefox reads this one file; another's policy is not ours to replace.
      file=/etc/firefox/policies/policies.json
      [ ! -e "$file" ] || die "$file exists (another run, or the machine's own policy): not replacing it"
      make_owned_dir /etc/firefox/policies
      owned_files+=("$file")
      printf '%s\n' "{\"policies\":{\"AutoLaunchProtocolsFromOrigins\":[{\"protocol\":\"kartoz\",\"allowed_origins\":[\"$origin\"]}],\"Handlers\":{\"schemes\":{\"kartoz\":{\"action\":\"useSystemDefault\",\"ask\":false}}}}}" >"$file"
      ;;
  esac
}

start_xvfb() {  # sets display
  local deadline=$((SECONDS + 10))
  # -displayfd: Xvfb picks a free display itself and writes its number once it is ready.
  Xvfb -displayfd 3 -screen 0 1100x900x24 -nolisten tcp 3>"$work/xvfb.display" >"$work/xvfb.out" 2>&1 </dev/null &
  pids+=($!)
  local xvfb_pid=$!
  until [ -s "$work/xvfb.display" ]; do
    alive "$xvfb_pid" || { cat "$work/xvfb.out" >&2; die "Xvfb did not start"; }
    [ $SECONDS -lt $deadline ] || die "Xvfb did not start within 10 s"
    sleep 0.05
  done
  display=":$(head -n 1 "$work/xvfb.display")"
  say "Xvfb         pid $xvfb_pid, display $display"
}

start_browser() {  # start_browser URL: in the throwaway HOME, on $display
  local url=$1 home="$work/home"
  local env=(env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
    XDG_CACHE_HOME="$home/.cache" DISPLAY="$display" NO_PROXY="localhost,127.0.0.1")
  case $browser_name in
    chromium)
      # As root Chromium runs only without its sandbox; a fresh profile per run.
      start browser "${env[@]}" chromium --no-sandbox --user-data-dir="$work/chromium-profile" \
        --test-type --no-first-run --no-default-browser-check --disable-gpu --disable-dev-shm-usage \
        --password-store=basic --window-position=0,0 --window-size=1100,900 "$url"
      ;;
    firefox)
      mkdir -p "$work/firefox-profile"
      start browser "${env[@]}" MOZ_CRASHREPORTER_DISABLE=1 firefox-esr --no-remote \
        --profile "$work/firefox-profile" --width 1100 --height 900 "$url"
      ;;
  esac
  say "$browser_name     pid $last_pid, $url"
}

run_browser_demo() {
  local secrets="$work/relay/secrets"
  mkdir -p "$work/relay" "$work/config/kartozweb" "$work/data"
  (umask 077 && openssl rand -base64 48 | tr -d '\n' >"$secrets" && echo >>"$secrets")

  start site "$python" "$root/demo/page_server.py" --port 0 --relay-file "$work/relay/url" \
    --secrets "$secrets" --sam-url "$sam_url" --sam-secrets "$work/sam/secrets"
  local site_pid=$last_pid
  wait_for site "$site_pid" "listening on" 10
  local origin
  origin=$(sed -n 's|^demo page: listening on \(http://localhost:[0-9]*\)/$|\1|p' "$work/site.out" | head -n 1)
  say "demo site    pid $site_pid, $origin/ (page, kartoz.js, channel tokens)"

  # Plain ws on loopback: the browser would not trust the throwaway CA (a real relay speaks
  # wss or sits behind a TLS proxy); the SAM server keeps its TLS, checked by the program.
  printf '{"listen":{"address":"127.0.0.1","port":0},"metrics_listen":null,"token_secrets_file":"%s","allowed_origins":["%s"],"sam_endpoints":{"prefixes":["%s/"]},"pair_timeout_seconds":30,"drain_timeout_seconds":0}\n' \
    "$secrets" "$origin" "${sam_url%/*}" >"$work/relay/config.json"
  start relay "$build/kartozweb-relay" --config "$work/relay/config.json"
  local relay_pid=$last_pid
  wait_for relay "$relay_pid" "listening on" 10
  echo "ws://localhost:$(relay_listening_port)" >"$work/relay/url"
  say "relay        pid $relay_pid, $(cat "$work/relay/url")"

  printf '%s\n' '{"AllowedSchemes":["ws","wss"],"AllowedHostDomains":["localhost"]}' \
    >"$work/config/kartozweb/config.json"

  write_desktop_handler "$work/home/.local/share"
  HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
    xdg-mime default kartozweb-demo.desktop x-scheme-handler/kartoz
  write_browser_policy "$origin"

  local page_url="$origin/?auto"
  if $page_checks; then page_url+="&checks"; fi
  if ! $headless; then
    # On a desktop the browser comes up on your display (as root, like the private PC/SC
    # daemon the program must reach) and stays until you close it.
    display=$DISPLAY
    page_url="$origin/"
    page_timeout=86400
  else
    start_xvfb
  fi
  say
  say "== The page in $browser_name: $page_url"
  start_browser "$page_url"
  local browser_pid=$last_pid
  if ! $headless; then say "run a session with the page's button; close the browser to end the demo"; fi
  local deadline=$((SECONDS + page_timeout)) outcome=""
  until ! $headless && ! alive "$browser_pid" ||
    { outcome=$(sed -n 's/^page outcome: //p' "$work/site.out" | tail -n 1) && [ -n "$outcome" ] && $headless; }; do
    if ! alive "$browser_pid"; then
      say "$browser_name ended before the page had an outcome:"
      cat "$work/browser.out"
      break
    fi
    if [ $SECONDS -ge $deadline ]; then
      say "the page had no outcome within $page_timeout s"
      break
    fi
    sleep 0.1
  done
  local shot="$work/page.png"
  if $headless; then
    import -display "$display" -window root "$shot" 2>"$work/import.out" || shot="(screenshot failed: $(cat "$work/import.out"))"
  else
    shot="(none: the page was on your display)"
    outcome=$(sed -n 's/^page outcome: //p' "$work/site.out" | tail -n 1)
  fi
  # The page closed its channel after the session: the relay tells the program, which
  # ends. It was launched by the browser, so its log says how it ended: "Quitting" is
  # written only on the normal way out.
  local program_log="$work/data/kartozweb/log.txt" deadline_exit=$((SECONDS + 10)) program_ended=false
  until grep -qs "Quitting (pid" "$program_log" && program_ended=true || [ $SECONDS -ge $deadline_exit ]; do
    sleep 0.1
  done
  cleanup

  section "What the page saw" "The page's transcript, as it reported each line to the demo site."
  sed -n 's/^page: /   /p' "$work/site.out"
  section "What the SAM server exchanged with the card through the program"
  cat "$work/sam.out"
  section "What the relay logged"
  cat "$work/relay.out"
  section "The program's log ($program_log)"
  cat "$program_log" 2>/dev/null || say "(no log file: the browser did not launch the program)"
  section "Screenshot"
  say "$shot"
  say "(everything of this run stays in $work; the browser's output is in $work/browser.out)"

  section "Outcome"
  if [ "$outcome" = SUCCESS ] && $program_ended; then
    say "The page ran in $browser_name, through kartozweb-relay."
    say 'SUCCESS: the page received "finish_status":"SUCCESS" and kartozweb ended normally.'
    return 0
  fi
  say "FAILURE: the page's outcome was ${outcome:-none}; kartozweb $($program_ended && echo ended normally || echo "did not end normally within 10 s")."
  return 1
}

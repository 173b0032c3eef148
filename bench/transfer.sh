#!/usr/bin/env bash
# End-to-end figures of the brevan program with curl on loopback: a 1 GiB download and upload, a
# listing of 10,000 entries, and the server's resident memory before and during the transfers.
# Builds nothing: uses build/release (scripts/build) or the program given as the first argument.
# Prints a table and writes bench/out/transfer.json.
#
# usage: bench/transfer.sh [PATH-TO-BREVAN]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-$root/build/release/server/brevan}
if [[ ! -x "$program" ]]; then
  echo "transfer.sh: no program at $program (run scripts/build, or pass the path)" >&2
  exit 2
fi
for tool in curl python3 ss; do
  command -v "$tool" > /dev/null || { echo "transfer.sh: $tool is needed" >&2; exit 2; }
done

out=$root/bench/out
mkdir -p "$out"
size=$((1024 * 1024 * 1024))
small_files=10000

# Random bytes, made once: a file of zeros could be served from holes without reading the disk.
big=$out/random-1g.bin
if [[ ! -f "$big" || $(stat -c %s "$big") -ne $size ]]; then
  echo "making $big once (1 GiB of random bytes)..."
  head -c "$size" /dev/urandom > "$big.part"
  mv "$big.part" "$big"
fi

work=$(mktemp -d "$out/transfer.XXXXXX")
server_pid=
sampler_pid=
cleanup() {
  if [[ -n "$sampler_pid" ]]; then kill "$sampler_pid" 2> /dev/null || true; fi
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The user's home holds the big file itself: a symlink leading out of the home would be refused.
home=$work/home
mkdir -p "$home/many"
ln "$big" "$home/big.bin" 2> /dev/null || cp "$big" "$home/big.bin"
for ((i = 0; i < small_files; i++)); do printf 'x' > "$home/many/f$i.txt"; done
printf 'bench\t%s\t\n' "$home" > "$work/users"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$program" --headless --port "$port" --users "$work/users" > /dev/null 2> "$work/server.err" &
server_pid=$!
for ((tries = 0; tries < 100; tries++)); do
  if ss -Hltn "sport = :$port" | grep -q .; then break; fi
  if ! kill -0 "$server_pid" 2> /dev/null; then
    echo "transfer.sh: the server did not start:" >&2
    cat "$work/server.err" >&2
    exit 1
  fi
  sleep 0.1
done
ss -Hltn "sport = :$port" | grep -q . || { echo "transfer.sh: nothing listens on $port" >&2; exit 1; }

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

# Samples the server's resident memory every 0.1 s and keeps the peak in a file.
start_sampler() {
  local file=$1
  rss > "$file"
  (
    peak=$(< "$file")
    while now=$(rss 2> /dev/null) && [[ -n "$now" ]]; do
      if ((now > peak)); then
        peak=$now
        echo "$peak" > "$file"
      fi
      sleep 0.1
    done
  ) &
  sampler_pid=$!
}
stop_sampler() {
  kill "$sampler_pid" 2> /dev/null || true
  wait "$sampler_pid" 2> /dev/null || true
  sampler_pid=
}

url=ftp://127.0.0.1:$port
curl_ftp=(curl -s -S --disable-epsv -u bench:bench)

rss_idle=$(rss)

start_sampler "$work/rss_download"
download_speed=$("${curl_ftp[@]}" -o /dev/null -w '%{speed_download}' "$url/big.bin")
stop_sampler
rss_download=$(< "$work/rss_download")

start_sampler "$work/rss_upload"
upload_speed=$("${curl_ftp[@]}" -T "$big" -w '%{speed_upload}' "$url/upload.bin")
stop_sampler
rss_upload=$(< "$work/rss_upload")
uploaded=$(stat -c %s "$home/upload.bin" 2> /dev/null || echo 0)
rm -f "$home/upload.bin"

start_sampler "$work/rss_list"
list_seconds=$("${curl_ftp[@]}" -o "$work/list.txt" -w '%{time_total}' "$url/many/")
stop_sampler
rss_list=$(< "$work/rss_list")
list_entries=$(grep -c 'f[0-9]*\.txt' "$work/list.txt" || true)

mb() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1e6 }'; }

printf 'brevan end to end on loopback (curl; MB = 10^6 bytes)\n'
printf '  %-34s %s\n' \
  "download 1 GiB" "$(mb "$download_speed") MB/s" \
  "upload 1 GiB" "$(mb "$upload_speed") MB/s ($uploaded bytes stored)" \
  "LIST of $small_files files" "$list_seconds s ($list_entries entries)" \
  "server RSS idle" "$rss_idle KiB" \
  "server RSS peak during download" "$rss_download KiB" \
  "server RSS peak during upload" "$rss_upload KiB" \
  "server RSS peak during LIST" "$rss_list KiB"

cat > "$out/transfer.json" << EOF
{
  "download_bytes_per_s": $download_speed,
  "upload_bytes_per_s": $upload_speed,
  "upload_bytes_stored": $uploaded,
  "list_files": $small_files,
  "list_entries": $list_entries,
  "list_seconds": $list_seconds,
  "rss_idle_kib": $rss_idle,
  "rss_download_peak_kib": $rss_download,
  "rss_upload_peak_kib": $rss_upload,
  "rss_list_peak_kib": $rss_list
}
EOF

if ((uploaded != size || list_entries != small_files)); then
  echo "transfer.sh: upload or listing incomplete" >&2
  exit 1
fi

#!/usr/bin/env bash
# The plain way to do what one sync pass does: for every file below FOLDER,
# the upload request, the PUT to the address handed out and the confirmation,
# one curl process each (plus one computer-folder request), without the
# "Expect: 100-continue" round trip the client does not make. Prints the number
# of files confirmed.
#   sync_curl.sh BASE_URL TOKEN FOLDER COMPUTER_FOLDER
set -euo pipefail
base=$1 token=$2 root=$3 computer=$4
auth="Authorization: Bearer $token"
json='Content-Type: application/json'
curl -s -o /dev/null -X POST -H "$auth" -H "$json" \
  --data "{\"name\":\"$computer\",\"parentPath\":\"\"}" "$base/folders/create"
n=0
while IFS=$'\t' read -r -d '' size f; do
  rel=${f#"$root"/}
  name=${f##*/}
  if [[ $rel == */* ]]; then folder="$computer/${rel%/*}"; else folder=$computer; fi
  reply=$(curl -s -X POST -H "$auth" -H "$json" \
    --data "{\"filename\":\"$name\",\"folderPath\":\"$folder\",\"mimeType\":\"application/octet-stream\",\"size\":$size}" \
    "$base/files/upload/request")
  [[ $reply =~ \"uploadUrl\":\"([^\"]*)\" ]] || continue
  url=${BASH_REMATCH[1]}
  [[ $reply =~ \"confirmData\":(\{[^\}]*\}) ]] || continue
  confirm=${BASH_REMATCH[1]}
  code=$(curl -s -o /dev/null -w '%{http_code}' -T "$f" -H 'Content-Type: application/octet-stream' -H 'Expect:' "$url")
  [[ $code == 2* ]] || continue
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "$auth" -H "$json" --data "$confirm" "$base/files/upload/confirm")
  [[ $code == 2* ]] && n=$((n + 1))
done < <(find "$root" -type f -printf '%s\t%p\0')
echo "$n"

#!/usr/bin/env bash
# Checks the scan's figures against what deleting the records really frees.
#
#   bench/check-figures.sh [--cmd PATH] [--keep]
#
# Lays out a small home with hard links across stores (LM Studio and ComfyUI,
# a custom folder and Downloads, two records of one custom folder), a hard
# link inside a coding cache of many small files, a file with a name outside
# every store, sparse files, Ollama tags sharing a layer, and Hugging Face
# repositories with and without links; runs `corvane-cmd scan_all '{"includeLoose":true}'`
# there; then deletes every record's paths in a copy of the home and compares:
#
# - the sum of reclaimableBytes with the drop in the bytes of regular files,
#   each inode once (`du -sb` also counts folders and links by their apparent
#   size, which no record counts: its drop is shown beside, with that part);
# - the sum of diskBytes with the drop in `du -sB1`;
# - each sum with the summary's totalBytes and totalDiskBytes.
#
# Exits 1 on any mismatch. Needs jq, coreutils and findutils; builds
# corvane-cmd in build/release unless --cmd names one.
set -euo pipefail
cd "$(dirname "$0")/.."

cmd=
keep=0
while (($#)); do
  case "$1" in
    --cmd) cmd=$(realpath "$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-figures: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
command -v jq >/dev/null || { echo "check-figures: needs jq (apt-get install jq)" >&2; exit 1; }
if [ -z "$cmd" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target corvane-cmd >/dev/null
  cmd=$PWD/build/release/src/corvane-cmd
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-figures.XXXXXX")
if ((keep)); then
  trap 'echo "kept in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
home=$work/home
mkdir -p "$home"

# A file of SIZE bytes whose first WRITTEN bytes hold data (the rest a hole).
data() { # PATH SIZE [WRITTEN]
  mkdir -p "$(dirname "$1")"
  head -c "${3:-$2}" <(yes "corvane $1") >"$1"
  truncate -s "$2" "$1"
}
link() { mkdir -p "$(dirname "$2")"; ln "$1" "$2"; }

# LM Studio's model, hard-linked into ComfyUI (two scanners, one inode).
data "$home/.lmstudio/models/pub/model/weights.Q4_K_M.gguf" 3000000
link "$home/.lmstudio/models/pub/model/weights.Q4_K_M.gguf" \
  "$home/ComfyUI/models/checkpoints/weights.safetensors"
data "$home/ComfyUI/models/loras/style.safetensors" 2000000

# A custom folder: a sparse 2 GB file, a file under two names, and a file
# hard-linked from Downloads (a loose find).
mkdir -p "$home/.corvane" "$home/ai-models"
jq -n --arg p "$home/ai-models" '[$p]' >"$home/.corvane/custom_paths.json"
truncate -s 2000000000 "$home/ai-models/sparse.gguf"
data "$home/ai-models/big.safetensors" 5000000
link "$home/ai-models/big.safetensors" "$home/ai-models/sub/big-again.safetensors"
data "$home/ai-models/tiny.Q8_0.gguf" 12000000 65536
link "$home/ai-models/tiny.Q8_0.gguf" "$home/Downloads/tiny.Q8_0.gguf"
data "$home/Downloads/alone.gguf" 11000000 4096

# Coding caches: many small files, one of them under three names, and a link.
for d in 0 1 2 3 4 5 6 7 8 9; do
  mkdir -p "$home/.claude/projects/proj-a/d$d"
  for f in $(seq 1 40); do printf '%0300d' "$f" >"$home/.claude/projects/proj-a/d$d/f$f.json"; done
done
data "$home/.claude/projects/proj-a/shared.bin" 50000
link "$home/.claude/projects/proj-a/shared.bin" "$home/.claude/projects/proj-a/d0/shared.bin"
link "$home/.claude/projects/proj-a/shared.bin" "$home/.claude/projects/proj-a/d1/shared.bin"
ln -s ../shared.bin "$home/.claude/projects/proj-a/d2/link"
for f in 1 2 3; do data "$home/.cursor/chat/chat$f.json" 60000; done

data "$home/.cache/whisper/ggml-base.bin" 2000000
# A Whisper model also kept under a name no store has: deleting frees nothing of it.
data "$home/.cache/whisper/ggml-small.bin" 1200000
link "$home/.cache/whisper/ggml-small.bin" "$home/backup/ggml-small.bin"

# Hugging Face: a repository as the hub library writes it (blobs, a ref,
# snapshot links) and one written without links (files in snapshots).
hub=$home/.cache/huggingface/hub
data "$hub/models--org--linked/blobs/aaaa1111" 4000000
data "$hub/models--org--linked/blobs/bbbb2222" 900
mkdir -p "$hub/models--org--linked/refs" "$hub/models--org--linked/snapshots/c0ffee/sub"
printf c0ffee >"$hub/models--org--linked/refs/main"
ln -s ../../blobs/aaaa1111 "$hub/models--org--linked/snapshots/c0ffee/model.safetensors"
ln -s ../../../blobs/bbbb2222 "$hub/models--org--linked/snapshots/c0ffee/sub/config.json"
mkdir -p "$hub/models--org--copied/blobs" "$hub/models--org--copied/refs"
printf beef >"$hub/models--org--copied/refs/main"
data "$hub/models--org--copied/snapshots/beef/model.safetensors" 3000000

# Ollama: two tags sharing a layer, each with a layer of its own, and an orphan.
blobs=$home/.ollama/models/blobs
manifests=$home/.ollama/models/manifests/registry.ollama.ai/library/m
data "$blobs/sha256-common" 1500000
data "$blobs/sha256-one" 2500000
data "$blobs/sha256-two" 3500000
data "$blobs/sha256-orphan" 700000
mkdir -p "$manifests"
for tag in one two; do
  size=$(stat -c %s "$blobs/sha256-$tag")
  printf '{"config":{"digest":"sha256:common","size":1500000},"layers":[{"digest":"sha256:%s","size":%s}]}' \
    "$tag" "$size" >"$manifests/$tag"
done

# Only the home folder steers the scan: nothing from the caller's environment.
unset XDG_CONFIG_HOME XDG_CACHE_HOME OLLAMA_MODELS HF_HOME HF_HUB_CACHE HF_XET_CACHE
HOME=$home "$cmd" scan_all '{"includeLoose":true}' >"$work/scan.json"

echo "Records:"
jq -r '.models[] | "  \(.id): size \(.sizeBytes), reclaimable \(.reclaimableBytes), on disk \(.diskBytes)" +
  (if .description and (.description | test("Shares|outside")) then "\n    \(.description)" else "" end)' "$work/scan.json"
if jq -e --arg h "$home/" '[.models[].allPaths[] | startswith($h) | not] | any' "$work/scan.json" >/dev/null; then
  echo "check-figures: a record lies outside the home" >&2
  exit 1
fi

copy=$work/copy
cp -a "$home" "$copy"

# Bytes of the regular files below a folder, each inode once.
file_bytes() { find "$1" -type f -printf '%D %i %s\n' | sort -u | awk '{s += $3} END {print s + 0}'; }

before_files=$(file_bytes "$copy")
before_b=$(du -sb "$copy" | cut -f1)
before_disk=$(du -sB1 "$copy" | cut -f1)
jq -r '.models[].allPaths[]' "$work/scan.json" | while IFS= read -r p; do
  rm -rf -- "$copy/${p#"$home"/}"
done
freed_files=$((before_files - $(file_bytes "$copy")))
freed_b=$((before_b - $(du -sb "$copy" | cut -f1)))
freed_disk=$((before_disk - $(du -sB1 "$copy" | cut -f1)))

reclaimable=$(jq '[.models[].reclaimableBytes] | add' "$work/scan.json")
disk=$(jq '[.models[].diskBytes] | add' "$work/scan.json")
total=$(jq '.summary.totalBytes' "$work/scan.json")
total_disk=$(jq '.summary.totalDiskBytes' "$work/scan.json")

status=0
compare() { # LABEL OURS THEIRS
  if [ "$2" = "$3" ]; then
    printf '  %-58s %14s = %-14s ok\n' "$1" "$2" "$3"
  else
    printf '  %-58s %14s ≠ %-14s MISMATCH\n' "$1" "$2" "$3"
    status=1
  fi
}
echo
echo "Deleting every record's paths in a copy of the home:"
compare "sum of reclaimableBytes vs regular-file bytes freed" "$reclaimable" "$freed_files"
printf '  %-58s %14s (of which %s folders and links)\n' "  du -sb drop" "$freed_b" $((freed_b - freed_files))
compare "sum of diskBytes vs du -sB1 drop" "$disk" "$freed_disk"
compare "summary totalBytes vs sum of reclaimableBytes" "$total" "$reclaimable"
compare "summary totalDiskBytes vs sum of diskBytes" "$total_disk" "$disk"
exit $status

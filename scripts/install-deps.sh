#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need (as root),
# skipping the update when everything is already present.
set -euo pipefail
packages=(build-essential cmake pkg-config ccache python3 libxxhash-dev libroaring-dev
          libgtest-dev libbenchmark-dev libstemmer-dev
          wamerican
          # benchmark-only comparisons, never linked into the library
          libsqlite3-dev libhnswlib-dev libxapian-dev
          # the text-query benchmark's corpus (WordNet glosses)
          wordnet-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

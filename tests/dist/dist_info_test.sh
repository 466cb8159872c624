#!/usr/bin/env bash
# scripts/dist_info.sh on a throw-away repository, one case per line of the
# table: the CHANGELOG's first version heading and the tree's state, and what
# make dist must make of them (a release, a snapshot, or a refusal).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$work" init -q
git -C "$work" -c user.name=t -c user.email=t@t commit -q --allow-empty -m first
export GIT_COMMITTER_DATE="2026-03-04T05:06:07Z"
export GIT_AUTHOR_DATE=$GIT_COMMITTER_DATE

failures=0 cases=0
# heading | state (clean, modified) | expected: kind name, or "refused: PATTERN"
while IFS='|' read -r heading state want; do
  heading=$(echo "$heading" | sed 's/ *$//') state=$(echo "$state" | tr -d ' ') want=$(echo "$want" | sed 's/^ *//')
  [ -n "$heading" ] || continue
  printf '# Changelog\n\nintro\n\n%s\n\n- a change\n\n## 1.0.0 (2025-01-01)\n' "$heading" >"$work/CHANGELOG.md"
  git -C "$work" add CHANGELOG.md
  git -C "$work" -c user.name=t -c user.email=t@t commit -q --allow-empty -m case
  [ "$state" = modified ] && echo more >>"$work/CHANGELOG.md"
  commit=$(git -C "$work" rev-parse HEAD | cut -c1-8)
  want=${want//COMMIT/$commit}
  cases=$((cases + 1))
  if out=$(bash "$src/scripts/dist_info.sh" 1.2.0 "$work" 2>&1); then
    eval "$out"
    have="$kind $name"
    [ "$epoch" = "$(date -u -d 2026-03-04T05:06:07Z +%s)" ] || have="$have (epoch $epoch)"
  else
    have="refused: $out"
  fi
  if [[ $want == refused:* ]]; then
    [[ $have == refused:*${want#refused: }* ]] || { echo "dist_info: '$heading' ($state): '$have', wanted $want"; failures=$((failures + 1)); }
  elif [ "$have" != "$want" ]; then
    echo "dist_info: '$heading' ($state): '$have', wanted '$want'"; failures=$((failures + 1))
  fi
  git -C "$work" checkout -q CHANGELOG.md
done <<'EOT'
## 1.2.0 (2026-03-01)   | clean    | release tavro-1.2.0
## 1.2.0 (unreleased)   | clean    | snapshot tavro-1.2.0-snapshot-20260304-COMMIT
## 1.2.0 (unreleased)   | modified | snapshot tavro-1.2.0-snapshot-20260304-COMMIT-modified
## 1.2.0 (2026-03-01)   | modified | refused: uncommitted changes
## 1.1.0 (unreleased)   | clean    | refused: begins with 1.1.0
## 1.2.0                | clean    | refused: neither
## 1.2.0 (soon)         | clean    | refused: neither
## 1.2.0 (2026-3-1)     | clean    | refused: neither
EOT
# The heading a snapshot's zip carries.
printf '# Changelog\n\n## 1.2.0 (unreleased)\n' >"$work/CHANGELOG.md"
git -C "$work" -c user.name=t -c user.email=t@t commit -q -am heading
eval "$(bash "$src/scripts/dist_info.sh" 1.2.0 "$work")"
commit=$(git -C "$work" rev-parse HEAD | cut -c1-8)
cases=$((cases + 1))
[ "$heading" = "## 1.2.0 snapshot of 2026-03-04 (commit $commit), not a release" ] ||
  { echo "dist_info: a snapshot's heading is '$heading'"; failures=$((failures + 1)); }
echo "dist_info: $((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]

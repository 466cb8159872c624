#!/usr/bin/env bash
# What make dist is making, from VERSION and the source tree SRC: prints
# shell assignments for eval.
#   kind     release or snapshot
#   name     the folder and zip name: tavro-VERSION for a release,
#            tavro-VERSION-snapshot-YYYYMMDD-COMMIT between releases
#   heading  the CHANGELOG heading of VERSION as the zip carries it
#   epoch    the time of every file in the zip and the packages: the last
#            commit's (seconds since 1970), so that two checkouts of one
#            commit give the same bytes
# The CHANGELOG decides: its first version heading must be VERSION's, and
# "## VERSION (YYYY-MM-DD)" makes a release, "## VERSION (unreleased)" a
# snapshot. A release is made only from a tree without uncommitted changes.
# A tree that has them makes a snapshot named ...-COMMIT-modified.
#   dist_info.sh VERSION SRC
set -euo pipefail
version=${1:?version} src=${2:?source tree}
fail() { echo "dist_info: $*" >&2; exit 1; }

first=$(grep -m1 -E '^## [0-9]' "$src/CHANGELOG.md" || true)
[ -n "$first" ] || fail "CHANGELOG.md has no version heading (## $version ...)"
v=$(sed -E 's/^## ([^ ]+).*/\1/' <<<"$first")
[ "$v" = "$version" ] || fail "CHANGELOG.md begins with $v, the build is $version: add its heading (## $version (unreleased))"
rest=$(sed -E 's/^## [^ ]+ *//' <<<"$first")

git=(git -C "$src")
"${git[@]}" rev-parse --verify -q HEAD >/dev/null || fail "$src is not a git checkout: the commit names a snapshot and dates the files"
commit=$("${git[@]}" rev-parse HEAD | cut -c1-8)
epoch=$("${git[@]}" log -1 --format=%ct HEAD)
modified=$("${git[@]}" status --porcelain --untracked-files=no)

if [[ $rest =~ ^\(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$ ]]; then
  [ -z "$modified" ] || fail "CHANGELOG.md dates $version (a release), but the tree has uncommitted changes:"$'\n'"$modified"
  kind=release name=tavro-$version heading=$first
elif [ "$rest" = "(unreleased)" ]; then
  day=$(date -u -d "@$epoch" +%Y-%m-%d)
  [ -z "$modified" ] || commit=$commit-modified
  kind=snapshot name=tavro-$version-snapshot-${day//-/}-$commit
  heading="## $version snapshot of $day (commit $commit), not a release"
else
  fail "CHANGELOG.md's heading '$first' is neither '## $version (YYYY-MM-DD)' nor '## $version (unreleased)'"
fi
printf 'kind=%q name=%q heading=%q epoch=%q\n' "$kind" "$name" "$heading" "$epoch"

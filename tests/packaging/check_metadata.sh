#!/usr/bin/env bash
# The package's metadata passes its validators, and every place that names the version names
# the same one: the CMake project, debian/changelog and the newest release in the metainfo.
#   check_metadata.sh SOURCE_DIR PROJECT_VERSION
set -euo pipefail
source_dir="$1"
project_version="$2"
status=0

desktop-file-validate "$source_dir/data/nl.tronkveld.drukvink.desktop" || status=1
appstreamcli validate --no-net --pedantic "$source_dir/data/nl.tronkveld.drukvink.metainfo.xml" ||
    status=1

changelog_version="$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)"
metainfo_version="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' \
    "$source_dir/data/nl.tronkveld.drukvink.metainfo.xml" | head -1)"
manual_version="$(sed -n 's/^\.TH DRUKVINK 1 "[^"]*" "drukvink \([^"]*\)".*/\1/p' \
    "$source_dir/data/drukvink.1")"
for named in "debian/changelog:$changelog_version" "metainfo:$metainfo_version" \
    "drukvink.1:$manual_version"; do
    if [ "${named#*:}" != "$project_version" ]; then
        echo "${named%%:*} names version ${named#*:}, the CMake project $project_version" >&2
        status=1
    fi
done
exit $status
